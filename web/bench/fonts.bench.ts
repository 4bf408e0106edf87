// A 10 MB reading font downloaded from the account-service stand-in and activated through the
// reader's fonts in our binary, against one raw fetch, one IndexedDB put and a FontFace load of the
// same bytes in the same page and run: median times and their ratio, and the web process's peak
// resident memory above its start for each. The font is DejaVu Sans with a padding table.
import { existsSync, readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { FONT_FILES_PATH } from "../tests/support/accountService";
import { launcherBinary } from "../tests/support/serviceShell";
import { bundleTestPage } from "../tests/support/testBundle";
import { benchInOurBinaryWithService, median } from "./benchShell";

const DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const SIZE = 10 * 1024 * 1024;
const RUNS = 8;
// Alternating, each road first as often as second.
const ORDER = ["feature", "baseline", "baseline", "feature"] as const;

/** The font with one more table of zeros making it `size` bytes: a valid font the engine takes. */
function paddedFont(font: Buffer, size: number): Buffer {
  const count = font.readUInt16BE(4);
  const records = Array.from({ length: count }, (_, i) => {
    const at = 12 + i * 16;
    return {
      tag: font.toString("latin1", at, at + 4),
      offset: font.readUInt32BE(at + 8),
      length: font.readUInt32BE(at + 12),
    };
  });
  const align = (n: number) => (n + 3) & ~3;
  const header = 12 + (count + 1) * 16;
  const used = header + records.reduce((sum, r) => sum + align(r.length), 0);
  const tables = [
    ...records.map((r) => ({ tag: r.tag, data: font.subarray(r.offset, r.offset + r.length) })),
    { tag: "zpad", data: Buffer.alloc(align(size - used)) },
  ].sort((a, b) => (a.tag < b.tag ? -1 : 1));
  const out = Buffer.alloc(header + tables.reduce((sum, t) => sum + align(t.data.length), 0));
  out.writeUInt32BE(font.readUInt32BE(0), 0);
  const power = 2 ** Math.floor(Math.log2(tables.length));
  out.writeUInt16BE(tables.length, 4);
  out.writeUInt16BE(power * 16, 6);
  out.writeUInt16BE(Math.log2(power), 8);
  out.writeUInt16BE(tables.length * 16 - power * 16, 10);
  const checksum = (data: Buffer) => {
    let sum = 0;
    for (let at = 0; at < data.length; at += 4) sum = (sum + data.readUInt32BE(at)) >>> 0;
    return sum;
  };
  let offset = header;
  let headAt = 0;
  tables.forEach((table, i) => {
    table.data.copy(out, offset);
    if (table.tag === "head") {
      headAt = offset;
      out.writeUInt32BE(0, offset + 8);
    }
    const at = 12 + i * 16;
    out.write(table.tag, at, "latin1");
    out.writeUInt32BE(checksum(out.subarray(offset, offset + align(table.data.length))), at + 4);
    out.writeUInt32BE(offset, at + 8);
    out.writeUInt32BE(table.data.length, at + 12);
    offset += align(table.data.length);
  });
  out.writeUInt32BE((0xb1b0afba - checksum(out)) >>> 0, headAt + 8);
  return out;
}

describe.skipIf(!existsSync(launcherBinary) || !existsSync(DEJAVU))(
  "a 10 MB reading font in our binary",
  () => {
    const bench = benchInOurBinaryWithService(
      () => bundleTestPage("bench/fontsPage.ts", "FontsBenchPage"),
      "fontsBench",
    );

    it("downloads and activates against a raw fetch, put and FontFace load", async () => {
      const font = paddedFont(readFileSync(DEJAVU), SIZE);
      bench.service.fontFiles.set("bench.ttf", { body: font });
      const url = bench.service.url(`${FONT_FILES_PATH}bench.ttf`);
      // One unmeasured run of each road: first-use costs fall on neither.
      await bench.call("once", "feature", url);
      await bench.call("once", "baseline", url);
      const times: Record<string, number[]> = { feature: [], baseline: [] };
      const peaks: Record<string, number> = { feature: 0, baseline: 0 };
      for (let run = 0; run < RUNS; run++) {
        const kind = ORDER[run % ORDER.length]!;
        const before = bench.rssKb();
        let peak = before;
        const sampler = setInterval(() => (peak = Math.max(peak, bench.rssKb())), 10);
        try {
          times[kind]!.push(await bench.call<number>("once", kind, url));
        } finally {
          clearInterval(sampler);
        }
        peaks[kind] = Math.max(peaks[kind]!, Math.max(peak, bench.rssKb()) - before);
      }
      const stages = await bench.call<Record<string, number>>("stages");
      const feature = median(times.feature!);
      const base = median(times.baseline!);
      const mib = (kb: number) => (kb / 1024).toFixed(1);
      console.log(
        `[bench] our binary ${(font.byteLength / 1048576).toFixed(1)} MiB font: download + activation ${feature.toFixed(1)} ms vs fetch + IndexedDB put + FontFace load ${base.toFixed(1)} ms (ratio ${(feature / base).toFixed(2)}); web-process peak RSS above start: feature ${mib(peaks.feature!)} MiB, baseline ${mib(peaks.baseline!)} MiB; the feature's last run by stage (ms): ${JSON.stringify(stages)}`,
      );
      expect(feature).toBeGreaterThan(0);
    });
  },
);
