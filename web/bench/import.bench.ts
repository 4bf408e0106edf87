// Import benchmarks in our binary (five warm runs each, medians, seeded fixtures):
// P8  100 books (70 EPUB, 20 PDF, 10 TXT) in five batches into a fresh profile database, importFiles
//     to its end, against MD5 of the same bytes plus one IndexedDB put per file;
// P10 converting a 10 MB GBK novel, against TextDecoder("gbk") plus one regular-expression split;
// and the web process's peak resident memory while a 190 MiB PDF opened from outside is imported,
// as a multiple of its size.
import { closeSync, existsSync, openSync, readFileSync, statSync, writeSync } from "node:fs";
import { join } from "node:path";
import iconv from "iconv-lite";
import { afterAll, describe, it } from "vitest";
import { poll } from "../tests/support/processes";
import { seeded } from "../tests/support/seeded";
import { AppHome, ShellApp, appBinary, descendantsNamed } from "../tests/support/shell";
import { bundleTestPage, callPage } from "../tests/support/testBundle";
import { median } from "./benchShell";

const RUNS = 5;
const ORDER = ["a", "b", "b", "a", "a", "b", "b", "a", "a", "b"] as const;

const rssKb = (app: ShellApp): number =>
  descendantsNamed(app.driver.process.pid, "WebKitWebProcess")
    .map((pid) => {
      try {
        return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);
      } catch {
        return 0;
      }
    })
    .reduce((a, b) => a + b, 0);

function gbkNovel(bytes: number): Uint8Array {
  const random = seeded(10);
  const han =
    "天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往秋收冬藏闰余成岁律吕调阳云腾致雨露结为霜金生丽水玉出昆冈";
  const parts: string[] = [];
  let size = 0;
  for (let chapter = 1; size < bytes; chapter += 1) {
    let text = `第${chapter}章 风起云涌\n`;
    for (let line = 0; line < 60; line += 1) {
      let sentence = "　　";
      for (let i = 0; i < 40; i += 1) sentence += han[Math.floor(random() * han.length)];
      text += `${sentence}。\n`;
    }
    parts.push(text);
    size += text.length * 2;
  }
  return new Uint8Array(iconv.encode(parts.join(""), "gbk"));
}

// A one-page PDF that carries `bytes` of an unreferenced stream, written piece by piece.
function writeLargePdf(path: string, bytes: number): void {
  const fd = openSync(path, "w");
  let at = 0;
  const offsets: number[] = [];
  const put = (data: string | Uint8Array) => {
    const chunk = typeof data === "string" ? Buffer.from(data, "latin1") : data;
    writeSync(fd, chunk);
    at += chunk.length;
  };
  const object = (body: string) => {
    offsets.push(at);
    put(`${offsets.length} 0 obj\n${body}\nendobj\n`);
  };
  put("%PDF-1.7\n");
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
  );
  const text = "BT /F1 24 Tf 72 700 Td (Large) Tj ET";
  object(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  offsets.push(at);
  put(`6 0 obj\n<< /Length ${bytes} >>\nstream\n`);
  const block = new Uint8Array(1048576).fill(0x78);
  for (let left = bytes; left > 0; left -= block.length)
    put(left >= block.length ? block : block.subarray(0, left));
  put("\nendstream\nendobj\n");
  const xref = at;
  put(`xref\n0 ${offsets.length + 1}\n0000000000 65535 f \n`);
  for (const offset of offsets) put(`${String(offset).padStart(10, "0")} 00000 n \n`);
  put(`trailer\n<< /Size ${offsets.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  closeSync(fd);
}

describe.skipIf(!existsSync(appBinary))("import in our binary", () => {
  const homes: AppHome[] = [];
  const apps: ShellApp[] = [];
  afterAll(async () => {
    for (const app of apps) await app.stop().catch(() => undefined);
    for (const home of homes) home.remove();
  });

  async function launch(args: string[] = [], home = new AppHome()): Promise<ShellApp> {
    homes.push(home);
    const app = await ShellApp.launch(home, args);
    apps.push(app);
    await app.session.setTimeouts({ script: 600_000 });
    return app;
  }

  async function pairs(
    app: ShellApp,
    name: string,
    kinds: [string, string],
  ): Promise<{ a: number; b: number }> {
    const call = (kind: string) => callPage<number>(app.session, "importBench", name, [kind]);
    await call(kinds[0]);
    await call(kinds[1]);
    const times = { a: [] as number[], b: [] as number[] };
    for (const slot of ORDER) times[slot].push(await call(slot === "a" ? kinds[0] : kinds[1]));
    return { a: median(times.a.slice(0, RUNS)), b: median(times.b.slice(0, RUNS)) };
  }

  it("P8 and P10", async () => {
    const bundle = await bundleTestPage("bench/importPage.ts", "ImportBench", {
      "process.env.NODE_ENV": JSON.stringify("production"),
    });
    const app = await launch();
    await app.session.execute(bundle);
    const total = await callPage<number>(app.session, "importBench", "prepareBooks", []);
    const p8 = await pairs(app, "importRun", ["import", "baseline"]);
    console.log(
      `[bench] P8 our binary 100 books (${(total / 1048576).toFixed(1)} MiB) in 5 batches: importFiles ${p8.a.toFixed(0)} ms vs MD5 + one put per file ${p8.b.toFixed(0)} ms (ratio ${(p8.a / p8.b).toFixed(2)})`,
    );
    const kinds: string[] = [];
    for (const suffix of [".epub", ".pdf", ".txt"])
      kinds.push(
        `${suffix} ${(await callPage<number>(app.session, "importBench", "kindRun", [suffix])).toFixed(0)} ms`,
      );
    const pdfSingles = await callPage<number>(app.session, "importBench", "kindRun", [".pdf", 1]);
    console.log(
      `[bench] P8 breakdown, one run each: ${kinds.join(", ")}; the PDFs one per batch (a renderer worker each) ${pdfSingles.toFixed(0)} ms`,
    );
    const novel = gbkNovel(10 * 1024 * 1024);
    const text = Buffer.from(novel).toString("base64");
    for (let at = 0; at < text.length; at += 2_000_000)
      await callPage(app.session, "importBench", "addNovelPart", [text.slice(at, at + 2_000_000)]);
    await callPage(app.session, "importBench", "finishNovel", []);
    const p10 = await pairs(app, "convertRun", ["convert", "baseline"]);
    console.log(
      `[bench] P10 our binary ${(novel.length / 1048576).toFixed(1)} MB GBK novel: convert ${p10.a.toFixed(0)} ms vs TextDecoder("gbk") + one split ${p10.b.toFixed(0)} ms (ratio ${(p10.a / p10.b).toFixed(2)})`,
    );
  });

  it("peak memory importing a 190 MiB PDF opened from outside", async () => {
    const home = new AppHome();
    const path = join(home.root, "Large.pdf");
    writeLargePdf(path, 190 * 1048576);
    const size = statSync(path).size;
    const app = await launch([path], home);
    const before = rssKb(app);
    let peak = before;
    const sampler = setInterval(() => (peak = Math.max(peak, rssKb(app))), 20);
    try {
      await poll(
        async () =>
          app.session.executeAsync<boolean>(`
            const request = indexedDB.open("AppFileSystem");
            request.onerror = () => done(false);
            request.onsuccess = () => {
              const db = request.result;
              if (!Array.from(db.objectStoreNames).includes("books")) { db.close(); return done(false); }
              const count = db.transaction("books").objectStore("books").count();
              count.onsuccess = () => { db.close(); done(count.result > 0); };
            };`),
        { timeoutMs: 300_000, intervalMs: 500, what: "the large PDF on the shelf" },
      );
    } finally {
      clearInterval(sampler);
    }
    const mib = (kb: number) => kb / 1024;
    console.log(
      `[bench] our binary import of a ${(size / 1048576).toFixed(0)} MiB PDF opened from outside: web-process peak RSS ${mib(peak).toFixed(0)} MiB (start ${mib(before).toFixed(0)} MiB), ${((peak * 1024) / size).toFixed(2)} × the file, ${(((peak - before) * 1024) / size).toFixed(2)} × above start`,
    );
  });
});
