// Multi-role casts as the service gives them: the analysis states, the selected cast of a plans
// record, its first voice (the one a session starts with) and the SSML of its previews.
import { widenLocale } from "../voices/shape";

export const USABLE_STATES: ReadonlySet<string> = new Set([
  "PARTIAL_RETRY_REQUIRED",
  "PARTIAL_SUCCESS",
  "SUCCESS",
]);
export const RUNNING_STATES: ReadonlySet<string> = new Set(["QUEUED", "PROCESSING"]);

export interface MultiRoleStatus {
  contentResourceId?: string;
  sharedParseStatus?: string;
  progress?: { phase?: string; percent?: number; estimatedRemainingSeconds?: number };
}

export interface PreviewScript {
  text?: string;
  voiceEngine?: string;
  voiceId?: string | number;
  voiceType?: string;
  voiceName?: string;
  lang?: string;
}

export interface VoicePlan {
  planId?: string | number;
  planType?: string;
  name?: string;
  planName?: string;
  previewScripts?: PreviewScript[];
}

export interface VoicePlans {
  selected?: { selectedType?: string; selectedId?: string | number };
  smartPlan?: VoicePlan | null;
  customPlans?: VoicePlan[];
}

/** A character of a cast and the voice bound to it. */
export interface CastCharacter {
  characterId?: string | number;
  name?: string;
  description?: string;
  ageGroup?: string;
  gender?: string;
  classicLines?: string;
  voiceType?: string;
  voiceId?: string | number;
  voiceName?: string;
  voiceAvatar?: string;
  voiceEngine?: string;
  previewUrl?: string;
  lang?: string;
}

export interface RoleGroup {
  /** "MAIN", "MORE" or "OTHER". */
  type?: string;
  items?: CastCharacter[];
}

export interface CastDetail {
  planId?: string | number;
  planType?: string;
  planName?: string;
  name?: string;
  roleGroups?: RoleGroup[];
}

/** The state's name as the service means it (upper-cased); "" when absent. */
export const stateOf = (status: MultiRoleStatus | null | undefined): string =>
  String(status?.sharedParseStatus ?? "").toUpperCase();

export const isUsable = (status: MultiRoleStatus | null | undefined) => USABLE_STATES.has(stateOf(status));
export const isRunning = (status: MultiRoleStatus | null | undefined) => RUNNING_STATES.has(stateOf(status));

/** The cast the plans record selects: the smart plan or the custom plan of the selected id. */
export function selectedPlan(plans: VoicePlans | null | undefined): VoicePlan | null {
  const type = String(plans?.selected?.selectedType ?? "NONE").toUpperCase();
  if (type === "SMART") return plans?.smartPlan ?? null;
  if (type !== "CUSTOM") return null;
  const id = String(plans?.selected?.selectedId ?? "");
  return plans?.customPlans?.find((plan) => String(plan.planId ?? "") === id) ?? null;
}

/** "SMART" or "CUSTOM" for the conversion call. */
export const planTypeOf = (plans: VoicePlans | null | undefined): "SMART" | "CUSTOM" =>
  String(plans?.selected?.selectedType ?? "").toUpperCase() === "CUSTOM" ? "CUSTOM" : "SMART";

const scriptsOf = (plan: VoicePlan | null | undefined) =>
  (plan?.previewScripts ?? []).filter((s) => typeof s?.voiceEngine === "string" && s.voiceEngine !== "");

/** The cast's first preview voice, its language widened to a locale (none: "zh-CN"). */
export function planVoice(
  plan: VoicePlan | null | undefined,
): { voiceEngine: string; lang: string; name: string } | null {
  const first = scriptsOf(plan)[0];
  if (!first) return null;
  return {
    voiceEngine: first.voiceEngine!,
    lang: widenLocale(first.lang),
    name: String(first.voiceName ?? first.voiceEngine),
  };
}

const escapeXml = (text: string) =>
  text.replace(
    /[&<>"']/g,
    (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;" })[c]!,
  );

const voiceElement = (engine: string, text: string) =>
  `<voice name="${escapeXml(engine)}">${escapeXml(text)}</voice>`;

/** The cast's preview: its first two scripts with text and an engine id, each in its voice. */
export function planPreviewSsml(plan: VoicePlan | null | undefined): string {
  const scripts = scriptsOf(plan)
    .filter((s) => typeof s.text === "string" && s.text.trim() !== "")
    .slice(0, 2);
  return `<speak>${scripts.map((s) => voiceElement(s.voiceEngine!, s.text!)).join("")}</speak>`;
}

/** A character's sample line in its voice. */
export const characterPreviewSsml = (voiceEngine: string, line: string): string =>
  `<speak>${voiceElement(voiceEngine, line)}</speak>`;
