// Multi-role batches: each batch's text is cut to the multi-role chunk of the book's language and
// turned by the service into SSML whose voice elements read each character's lines. The position
// sent with a batch starts at the session's saved mark and grows by each converted text's length.
import { cutText, multiRoleChunkRule } from "../feed/cut";
import type { ConvertRequest } from "./api";
import { planTypeOf, selectedPlan, type VoicePlans } from "./plans";

export const STALE_SSML = "Stale multi-role SSML request";

export interface TransformDeps {
  contentResourceId: string | undefined;
  plans: VoicePlans | null;
  lang: string;
  /** The saved mark of the read-aloud place. */
  startPosition: number;
  /** Expressive reading on and entitled. */
  emotion(): boolean;
  /** Whether the session that asked is still the current one. */
  current(): boolean;
  convert(request: ConvertRequest): Promise<string | undefined>;
}

/** The text cut to the multi-role chunk of `lang`. */
export const multiRoleChunk = (text: string, lang: string): string =>
  text.slice(0, cutText(text, multiRoleChunkRule(lang), lang));

export function createSsmlTransformer(deps: TransformDeps): (text: string) => Promise<string> {
  let position = deps.startPosition;
  const plan = selectedPlan(deps.plans);
  return async (text) => {
    if (!deps.contentResourceId || !plan || !text) return text;
    const cut = multiRoleChunk(text, deps.lang);
    const at = position;
    position += cut.length;
    const ssml = await deps.convert({
      contentResourceId: deps.contentResourceId,
      lang: deps.lang.split(/[-_]/)[0] || "zh",
      position: at,
      text: cut,
      planType: planTypeOf(deps.plans),
      planId: String(plan.planId ?? ""),
      sa: deps.emotion(),
    });
    if (!deps.current()) throw new Error(STALE_SSML);
    return ssml ?? cut;
  };
}
