// The book search panel in our binary (WebKitGTK), medians of five warm runs: a term of thousands
// of hits over a generated novel of 1.2 million characters, from typing it to the last hit drawn
// in the side bar's pane, against `view.search` alone to "done" in the same run. The pane's time
// includes its typing delay; the ratio is taken without it.
import { expect, it } from "vitest";
import { benchInOurBinary } from "./benchShell";
import { productionBundle } from "./contentsBundle";

const RUNS = 5;
const { call } = benchInOurBinary(
  () => productionBundle("bench/searchPanelPage.ts", "SearchPanelBench"),
  "searchPanelBench",
);

interface PanelMeasure {
  hits: number;
  delay: number;
  alone: number;
  panel: number;
  firstHit: number;
  longestFrameGap: number;
}

it("the search pane to the last hit drawn, against view.search alone", async () => {
  const m = await call<PanelMeasure>("search", "Vellmore", RUNS);
  const ratio = (m.panel - m.delay) / m.alone;
  console.log(
    `search pane, ${m.hits} hits: ${m.panel.toFixed(0)} ms from typing to the last hit drawn (typing delay ${m.delay} ms, ` +
      `first hit drawn ${m.firstHit.toFixed(0)} ms, longest frame gap ${m.longestFrameGap.toFixed(0)} ms) against ` +
      `view.search alone ${m.alone.toFixed(0)} ms: ${ratio.toFixed(2)}x without the delay`,
  );
  expect(m.hits).toBeGreaterThan(1_000);
});
