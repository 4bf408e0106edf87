import { afterEach, describe, expect, it } from "vitest";
import type { JsonObject, WebAppService } from "@/store";
import { settingsStore, type LibraryEnv } from "@/store/libraryStores";

// A service whose settings writes finish when the test says so.
function slowService() {
  const writes: { settings: JsonObject; finish: () => void }[] = [];
  const env: LibraryEnv = {
    getAppService: async () =>
      ({
        saveSettings: (settings: JsonObject) =>
          new Promise<void>((resolve) => writes.push({ settings, finish: resolve })),
      }) as unknown as WebAppService,
  };
  return { env, writes };
}

const settingsOf = (size: number, lines: number): JsonObject => ({
  globalViewSettings: { defaultFontSize: size, lineHeight: lines },
});

describe("the settings store", () => {
  afterEach(() => settingsStore.setState({ settings: {} }));

  it("makes saved settings current", async () => {
    const { env, writes } = slowService();
    const saved = settingsOf(20, 1.5);
    const done = settingsStore.getState().saveSettings(env, saved);
    await expect.poll(() => writes.length).toBe(1);
    writes[0]!.finish();
    await done;
    expect(settingsStore.getState().settings).toBe(saved);
  });

  it("keeps settings set while an older write was under way", async () => {
    const { env, writes } = slowService();
    const older = settingsOf(22, 1.5);
    settingsStore.getState().setSettings(older);
    const done = settingsStore.getState().saveSettings(env, older);
    await expect.poll(() => writes.length).toBe(1);
    const newer = settingsOf(22, 2);
    settingsStore.getState().setSettings(newer);
    writes[0]!.finish();
    await done;
    expect(settingsStore.getState().settings).toBe(newer);
  });
});
