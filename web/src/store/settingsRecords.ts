// The settings object as records of the `settings` store: "system" holds the object without its
// view settings; every view setting is a record of its own ({`key`, `value`, `updatedAt`}), so
// that one changed setting is one changed record.
import { notifyChanges, runTransaction } from "./database";
import type { EntityRecord, JsonObject } from "./types";

export const SYSTEM_SETTINGS_ID = "system";

interface KeyedSetting extends JsonObject {
  key: string;
  value: unknown;
  updatedAt: number;
}

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export async function saveSettingsRecords(name: string, settings: JsonObject): Promise<void> {
  const { globalViewSettings, lastUpdatedAtGlobalSettings: _ignored, ...system } = settings;
  const now = Date.now();
  await runTransaction(name, "settings", "readwrite", async (tx) => {
    const store = tx.objectStore("settings");
    const stored = new Map(((await store.getAll()) as EntityRecord[]).map((record) => [record.id, record]));
    const write = (id: string, value: JsonObject) => {
      const old = stored.get(id);
      const record: EntityRecord = {
        id,
        ...(old?.remoteId === undefined ? {} : { remoteId: old.remoteId }),
        value,
        dirty: { ...old?.dirty },
        deleted: false,
      };
      void store.put(JSON.parse(JSON.stringify(record)));
    };
    write(SYSTEM_SETTINGS_ID, system);
    for (const [key, value] of Object.entries((globalViewSettings as JsonObject | undefined) ?? {})) {
      const old = stored.get(key);
      if (old && !old.deleted && sameJson(old.value.value, value)) continue;
      write(key, { key, value, updatedAt: now } satisfies KeyedSetting);
    }
  });
  notifyChanges(name);
}

/** The settings object rebuilt from its records, or null before it was first saved. */
export async function loadSettingsRecords(name: string): Promise<JsonObject | null> {
  const records = await runTransaction(
    name,
    "settings",
    "readonly",
    (tx) => tx.objectStore("settings").getAll() as Promise<EntityRecord[]>,
  );
  const live = records.filter((record) => !record.deleted);
  const system = live.find((record) => record.id === SYSTEM_SETTINGS_ID);
  if (!system) return null;
  const globalViewSettings: JsonObject = {};
  const lastUpdatedAtGlobalSettings: Record<string, unknown> = {};
  for (const record of live) {
    if (record.id === SYSTEM_SETTINGS_ID) continue;
    if (record.value.key === record.id) globalViewSettings[record.id] = record.value.value;
    if (record.value.updatedAt !== undefined) lastUpdatedAtGlobalSettings[record.id] = record.value.updatedAt;
  }
  return { ...system.value, globalViewSettings, lastUpdatedAtGlobalSettings };
}
