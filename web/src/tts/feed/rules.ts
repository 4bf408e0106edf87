// The auto-skip rules of read-aloud: what is not spoken (tables, links, parenthesised, bracketed
// and braced text), by element tag and by pattern. The same table gives the engine's rules.
import type { SSMLRule } from "@/engine/tts";
import { findAll, pairFinder, ScanPattern } from "./scanPattern";
import { findWebAddresses, webAddressPattern } from "./webAddress";

export type SkipRuleName = "tables" | "links" | "parentheses" | "brackets" | "braces";

export interface AutoSkipRule {
  key: string;
  name: SkipRuleName;
  skipNames: string[];
  /** The pieces of a text the rule removes, as [start, end), in order. */
  find?: (text: string) => [number, number][];
  /** The pattern as a regular expression (for the engine's segmenter). */
  pattern?: () => RegExp;
  example: string;
}

const pairs = (source: string, list: [string, string, boolean][]) => {
  const finder = pairFinder(list.map(([open, close, noOpenInside]) => ({ open, close, noOpenInside })));
  return {
    find: (text: string) => findAll(finder, text),
    pattern: () => new ScanPattern(source, finder),
  };
};
const PARENTHESES = pairs("（[^）]*）|\\([^)]*\\)", [
  ["（", "）", false],
  ["(", ")", false],
]);
const BRACKETS = pairs("\\[[^[]*\\]|【[^【]*】", [
  ["[", "]", true],
  ["【", "】", true],
]);
const BRACES = pairs("\\{[^{]*\\}", [["{", "}", true]]);

export const AUTO_SKIP_RULES: readonly AutoSkipRule[] = [
  { key: "auto_skip_table", name: "tables", skipNames: ["tr", "td"], example: "|ABC |123 |" },
  {
    key: "auto_skip_link",
    name: "links",
    skipNames: ["a", "sub", "sup"],
    find: (text) => findWebAddresses(text),
    pattern: webAddressPattern,
    example: "site.com/...",
  },
  {
    key: "auto_skip_parentheses",
    name: "parentheses",
    skipNames: [],
    ...PARENTHESES,
    example: "(some text)",
  },
  {
    key: "auto_skip_brackets",
    name: "brackets",
    skipNames: [],
    ...BRACKETS,
    example: "[some text]",
  },
  {
    key: "auto_skip_braces",
    name: "braces",
    skipNames: [],
    ...BRACES,
    example: "{xyz123}",
  },
];

/** The rules in force for the names of a setting, in the table's order; unknown names are ignored. */
export const rulesInForce = (names: readonly string[] | undefined): AutoSkipRule[] =>
  AUTO_SKIP_RULES.filter((rule) => names?.includes(rule.name));

/** The rules in force as the engine's segmenter takes them. */
export const toSSMLRules = (names: readonly string[] | undefined): SSMLRule[] =>
  rulesInForce(names).map((rule) => ({
    name: rule.name,
    ...(rule.skipNames.length ? { skipNames: [...rule.skipNames] } : {}),
    ...(rule.pattern ? { pattern: rule.pattern() } : {}),
  }));
