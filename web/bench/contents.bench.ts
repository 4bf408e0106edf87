// The contents tree in our binary (WebKitGTK): 5,000 nested entries, all listed. Prints the rows
// in the document at the top, the middle and the end against the rows that fit (at most 16 more),
// and the p50 and p95 frame times of a scripted scroll through the tree against the same scroll
// over an empty list of equal height in the same page and run, with their ratios.
import { describe, expect, it } from "vitest";
import { benchInOurBinary } from "./benchShell";
import { productionBundle } from "./contentsBundle";

// Each pass is one call into the page, which must answer within the driver's 60 s.
const PX_PER_FRAME = 400;
const FRAMES = 400;

interface Pass {
  p50: number;
  p95: number;
  reached: number;
}

describe("contents tree in our binary", () => {
  const { call } = benchInOurBinary(productionBundle, "contentsBench", { serialise: true });

  it("scrolls 5,000 nested entries", async () => {
    const mounted = await call<{ entries: number; listed: number }>("mount");
    const rows = await call<Record<"top" | "middle" | "end", { rows: number; visible: number }>>("rowsAt");
    const tree = await call<Pass & { scrollHeight: number }>("scrollTree", PX_PER_FRAME, FRAMES);
    const baseline = await call<Pass>("scrollEmpty", PX_PER_FRAME, FRAMES);
    const scrollHeight = tree.scrollHeight;
    await call("unmount");
    console.log(
      `[bench] our binary, contents of ${mounted.entries} nested entries (${mounted.listed} rows, ${scrollHeight} px): rows in the document top ${rows.top.rows} (${rows.top.visible} in view), middle ${rows.middle.rows} (${rows.middle.visible}), end ${rows.end.rows} (${rows.end.visible}); frame p50 ${tree.p50.toFixed(1)} ms vs empty list ${baseline.p50.toFixed(1)} ms (ratio ${(tree.p50 / baseline.p50).toFixed(2)}), p95 ${tree.p95.toFixed(1)} ms vs ${baseline.p95.toFixed(1)} ms (ratio ${(tree.p95 / baseline.p95).toFixed(2)})`,
    );
    for (const { rows: drawn, visible } of Object.values(rows))
      expect(drawn).toBeLessThanOrEqual(visible + 16);
    expect(mounted.listed).toBe(mounted.entries);
  });
});
