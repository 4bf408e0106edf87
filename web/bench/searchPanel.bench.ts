// The book search panel in our binary (WebKitGTK), medians of five warm runs: a term of thousands
// of hits over a generated novel of 1.2 million characters, from typing it to the last hit listed
// in the side bar's pane (which draws the rows in view), against `view.search` alone to "done" in the same run, with the longest
// gap between animation frames of each. The pane's time includes its typing delay; the ratio is
// taken without it.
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
  aloneFrameGap: number;
  rowsInDocument: number;
}

it("the search pane to the last hit listed, against view.search alone", async () => {
  const m = await call<PanelMeasure>("search", "Vellmore", RUNS);
  const ratio = (m.panel - m.delay) / m.alone;
  console.log(
    `search pane, ${m.hits} hits: ${m.panel.toFixed(0)} ms from typing to the last hit listed (most hit rows in the document ${m.rowsInDocument}; typing delay ${m.delay} ms, ` +
      `first hit drawn ${m.firstHit.toFixed(0)} ms, longest frame gap ${m.longestFrameGap.toFixed(0)} ms) against ` +
      `view.search alone ${m.alone.toFixed(0)} ms (longest frame gap ${m.aloneFrameGap.toFixed(0)} ms): ` +
      `${ratio.toFixed(2)}x without the delay, frame gap ${(m.longestFrameGap / m.aloneFrameGap).toFixed(2)}x`,
  );
  expect(m.hits).toBeGreaterThan(1_000);
  expect(m.rowsInDocument).toBeLessThan(100);
});
