// Suggestion rotation: three suggestions at a time, replaced by three others that are not shown.
// From a grouped list, one of each group (groups in random order) comes first.

export const SUGGESTION_COUNT = 3;
export const ROTATION_INTERVAL_MS = 5_000;

export interface TipGroup {
  group: string;
  tips: string[];
}
export type Tips = string[] | TipGroup[];

/** The service's tips as a flat list of texts or a list of groups; anything else is empty. */
export function tipsOf(data: unknown): Tips {
  if (!Array.isArray(data)) return [];
  if (data.some((entry) => typeof entry === "string"))
    return data.filter((text): text is string => typeof text === "string" && text.trim() !== "");
  const groups: TipGroup[] = [];
  for (const entry of data) {
    if (typeof entry !== "object" || entry === null) continue;
    const { group, tips } = entry as { group?: unknown; tips?: unknown };
    if (!Array.isArray(tips)) continue;
    const texts = tips.filter((tip): tip is string => typeof tip === "string" && tip.trim() !== "");
    if (texts.length > 0) groups.push({ group: String(group ?? ""), tips: texts });
  }
  return groups;
}

function isGrouped(tips: Tips): tips is TipGroup[] {
  return tips.length > 0 && typeof tips[0] !== "string";
}

function takeRandom<T>(items: T[], random: () => number): T | undefined {
  if (items.length === 0) return undefined;
  const at = Math.min(items.length - 1, Math.floor(random() * items.length));
  return items.splice(at, 1)[0];
}

/**
 * The next suggestions: `count` texts not in `shown`, picked with `random`; shown ones fill up
 * only when too few others exist.
 */
export function nextSuggestions(
  tips: Tips,
  shown: readonly string[],
  random: () => number = Math.random,
  count: number = SUGGESTION_COUNT,
): string[] {
  const groups = isGrouped(tips) ? tips.map((group) => [...group.tips]) : [[...(tips as string[])]];
  const pools = groups.map((group) => group.filter((text) => !shown.includes(text)));
  const picked: string[] = [];
  if (isGrouped(tips)) {
    const order = pools.map((_, index) => index);
    while (order.length > 0 && picked.length < count) {
      const text = takeRandom(pools[takeRandom(order, random)!] ?? [], random);
      if (text !== undefined && !picked.includes(text)) picked.push(text);
    }
  }
  for (const pool of [[...new Set(pools.flat())], [...new Set(groups.flat())]]) {
    const rest = pool.filter((text) => !picked.includes(text));
    while (picked.length < count && rest.length > 0) picked.push(takeRandom(rest, random)!);
  }
  return picked;
}
