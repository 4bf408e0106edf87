// The user's own casts: the limit on how many there may be, the editor's characters (loaded once a
// partial analysis has finished), a voice bound to a character, and saving or deleting a cast with
// the selection that follows.
import type { OfferedVoice } from "../voices/shape";
import type { CastBinding, MultiRoleApi } from "./api";
import { STATUS_POLL_MS } from "./bookStatus";
import { stateOf, type CastCharacter, type CastDetail, type VoicePlan, type VoicePlans } from "./plans";

export const LIMIT_KEY = "reader_tts_multi_role_custom_limit";
export const DEFAULT_NAME_KEY = "reader_tts_multi_role_default_plan_name";
/** The plan type and id that ask for a new cast's characters. */
export const NEW_CAST = "ROLES";

/** Whether another custom cast is refused (a limit of 0 is none). */
export const castLimitReached = (plans: VoicePlans | null | undefined, limit: number): boolean =>
  limit > 0 && (plans?.customPlans?.length ?? 0) >= limit;

export const castName = (plan: VoicePlan | CastDetail | null | undefined): string =>
  String(plan?.planName ?? plan?.name ?? "");

export interface EditorGroups {
  main: CastCharacter[];
  more: CastCharacter[];
  other: CastCharacter[];
}

/** The detail's characters by group: main, more (shown collapsed) and the other voices. */
export function castGroups(detail: CastDetail | null | undefined): EditorGroups {
  const groups: EditorGroups = { main: [], more: [], other: [] };
  for (const group of detail?.roleGroups ?? []) {
    const type = String(group?.type ?? "").toUpperCase();
    const into =
      type === "MAIN" ? groups.main : type === "MORE" ? groups.more : type === "OTHER" ? groups.other : null;
    if (into) into.push(...(group.items ?? []).filter((c) => c && c.characterId !== undefined));
  }
  return groups;
}

/** The detail with the character's voice replaced. */
export function bindVoice(detail: CastDetail, characterId: string, voice: OfferedVoice): CastDetail {
  return {
    ...detail,
    roleGroups: (detail.roleGroups ?? []).map((group) => ({
      ...group,
      items: (group.items ?? []).map((c) =>
        String(c.characterId) === characterId
          ? {
              ...c,
              voiceType: voice.voiceType,
              voiceId: voice.id,
              voiceName: voice.name,
              voiceEngine: voice.voiceEngine,
              ...(voice.avatar !== undefined ? { voiceAvatar: voice.avatar } : {}),
              ...(voice.previewUrl !== undefined ? { previewUrl: voice.previewUrl } : {}),
              lang: voice.lang,
            }
          : c,
      ),
    })),
  };
}

/** The bindings of the characters that have a voice. */
export function castBindings(detail: CastDetail | null | undefined): CastBinding[] {
  return (detail?.roleGroups ?? []).flatMap((group) =>
    (group.items ?? [])
      .filter((c) => c.characterId !== undefined && c.voiceId !== undefined && String(c.voiceId) !== "")
      .map((c) => ({
        characterId: String(c.characterId),
        voiceType: String(c.voiceType ?? ""),
        voiceId: String(c.voiceId),
      })),
  );
}

/** Which voices a character may be given: all offered, only cloned ones, or only public ones. */
export type CastVoiceFilter = "all" | "clone" | "public";

/** The voices offered to a character in the chosen language (primary subtag) and filter. */
export function castVoiceChoices(
  voices: readonly OfferedVoice[],
  lang: string,
  filter: CastVoiceFilter,
): OfferedVoice[] {
  const primary = lang.split("-")[0]!.toLowerCase();
  return voices.filter(
    (v) =>
      (!lang || v.lang.toLowerCase().split("-")[0] === primary) &&
      (filter === "all" || (filter === "clone") === (v.kind === "clone")),
  );
}

/** The language a character's voice is chosen in: its voice's, else the book's, else the first offered. */
export function characterVoiceLang(
  character: CastCharacter,
  bookLang: string | undefined,
  langs: readonly string[],
): string {
  return character.lang || bookLang || langs[0] || "";
}

export interface LoadCastDeps {
  api: Pick<MultiRoleApi, "status" | "detail">;
  contentResourceId: string;
  /** The cast edited; none for a new one. */
  plan?: VoicePlan | null;
  status: { sharedParseStatus?: string } | null;
  wait?(ms: number): Promise<void>;
  alive(): boolean;
}

/** The editor's characters; a partial analysis is first awaited (every 2 s) until it succeeds. */
export async function loadCastDetail(deps: LoadCastDeps): Promise<CastDetail | null> {
  const wait = deps.wait ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  let state = stateOf(deps.status);
  while (state.startsWith("PARTIAL")) {
    await wait(STATUS_POLL_MS);
    if (!deps.alive()) return null;
    state = stateOf(await deps.api.status({ contentResourceId: deps.contentResourceId }));
    if (!deps.alive()) return null;
    if (state === "FAILED") return null;
    if (state === "") state = "PARTIAL";
  }
  const planType = deps.plan ? String(deps.plan.planType ?? "CUSTOM") : NEW_CAST;
  const planId = deps.plan ? String(deps.plan.planId ?? "") : NEW_CAST;
  const detail = await deps.api.detail(deps.contentResourceId, planType, planId);
  return deps.alive() ? detail : null;
}

export interface SaveCastDeps {
  api: Pick<MultiRoleApi, "create" | "update" | "plans" | "select">;
  contentResourceId: string;
  /** The cast edited; none for a new one. */
  planId?: string;
  name: string;
  detail: CastDetail;
  /** The casts before saving. */
  plans: VoicePlans | null;
}

export type SaveOutcome =
  | { saved: false; reason: "name" }
  | { saved: true; plans: VoicePlans | null; selected: { selectedType: string; selectedId: string } | null };

/**
 * Saves the cast (its name trimmed, not empty) and selects it: a new cast by the id the service
 * gave, else the custom cast not seen before; when none is found the selection before is kept.
 */
export async function saveCast(deps: SaveCastDeps): Promise<SaveOutcome> {
  const planName = deps.name.trim();
  if (!planName) return { saved: false, reason: "name" };
  const write = { contentResourceId: deps.contentResourceId, planName, bindings: castBindings(deps.detail) };
  let id = deps.planId;
  if (id) await deps.api.update({ ...write, planId: id });
  else id = await deps.api.create(write);
  const fresh = await deps.api.plans(deps.contentResourceId);
  if (!id) {
    const seen = new Set((deps.plans?.customPlans ?? []).map((p) => String(p.planId ?? "")));
    const added = fresh?.customPlans?.find((p) => !seen.has(String(p.planId ?? "")));
    id = added ? String(added.planId ?? "") : undefined;
  }
  const before = deps.plans?.selected;
  const selected = id
    ? { selectedType: "CUSTOM", selectedId: id }
    : before?.selectedType
      ? { selectedType: String(before.selectedType), selectedId: String(before.selectedId ?? "") }
      : null;
  if (selected) await deps.api.select(deps.contentResourceId, selected.selectedType, selected.selectedId);
  const plans = fresh ?? deps.plans;
  return { saved: true, plans: plans && selected ? { ...plans, selected } : plans, selected };
}

/** Deletes a cast; the casts as the service leaves them, with its new selection. */
export async function deleteCast(
  api: Pick<MultiRoleApi, "remove">,
  contentResourceId: string,
  planId: string,
  plans: VoicePlans | null,
): Promise<VoicePlans> {
  const selected = await api.remove(contentResourceId, planId);
  return {
    ...plans,
    customPlans: (plans?.customPlans ?? []).filter((p) => String(p.planId ?? "") !== planId),
    selected: selected ?? { selectedType: "NONE", selectedId: "" },
  };
}
