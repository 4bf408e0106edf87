// The read-aloud voice picker over 1,000 cloud voices in our binary (WebKitGTK): opening it,
// switching back to the voices' tab from an empty one, and choosing a gender filter, each to the
// second animation frame after the action, against the same rows as plain elements rendered by
// React in the same page and run (mount, empty to full, full to the filtered half); medians of
// five rounds after one unmeasured round, with their ratios.
import { describe, expect, it } from "vitest";
import { benchInOurBinary, median } from "./benchShell";
import { productionBundle } from "./contentsBundle";

type Round = Record<"open" | "tab" | "filter" | "plainOpen" | "plainTab" | "plainFilter", number>;
const ROUNDS = 5;

describe("voice picker in our binary", () => {
  const { call } = benchInOurBinary(
    () => productionBundle("bench/voicePickerPage.ts", "VoicePickerBench"),
    "voicePickerBench",
    { serialise: true },
  );

  it("opens, switches tabs and filters 1,000 voices", async () => {
    await call("setUp");
    await call<Round>("round");
    const rounds: Round[] = [];
    for (let i = 0; i < ROUNDS; i += 1) rounds.push(await call<Round>("round"));
    const m = (key: keyof Round) => median(rounds.map((r) => r[key]));
    const line = (label: string, a: keyof Round, b: keyof Round) =>
      `${label} ${m(a).toFixed(1)} ms vs plain ${m(b).toFixed(1)} ms (ratio ${(m(a) / m(b)).toFixed(2)})`;
    console.log(
      `[bench] our binary, voice picker over 1,000 voices, medians of ${ROUNDS}: ${line("open", "open", "plainOpen")}; ${line("tab switch", "tab", "plainTab")}; ${line("gender filter", "filter", "plainFilter")}`,
    );
    expect(m("open")).toBeGreaterThan(0);
  });
});
