// Book search in our binary (the service launcher, signed in) and in Chromium (the built application
// signed in through a fake of the shell), against the account-service stand-in with the
// store-search stand-in: a keyword search whose stream carries 1,000 results from 10
// stores, from the stream's first byte to the frame where the last store's page is drawn, against
// the event-stream parser alone on the same bytes in the same page and run; medians of alternating
// runs after one unmeasured run of each, their ratio and each road's longest frame gap; after each
// search the page is left alone for as long, so that gaps the machine's load makes show apart from
// the page's own.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { join, resolve } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService, sseEvent } from "../tests/support/accountService";
import { installFakeShell, launchChromium } from "../tests/support/chromium";
import { poll } from "../tests/support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  shelfLoaded,
  signIn,
  type LaunchedShell,
} from "../tests/support/serviceShell";
import { AppHome } from "../tests/support/shell";
import { serviceBridge, signedInShell } from "../tests/support/serviceBridge";
import { distDir, startStaticServer, type StaticServer } from "../tests/support/staticServer";
import { createStoreSearchService, type StandInCopy } from "../tests/support/storeSearchService";
import { callPage, bundleTestPage } from "../tests/support/testBundle";
import { median, playwrightCall, type PageCall } from "./benchShell";

const webRoot = resolve(import.meta.dirname, "..");
const STORES = 10;
const PER_STORE = 100;
const RUNS = Number(process.env.QV_BENCH_RUNS ?? 5);
// With QV_BENCH_TRACE=1 each commit's style and layout is forced at once and timed, which tells
// React's share of a long task from the engine's (and moves the engine's work into the commit).
const TRACE = process.env.QV_BENCH_TRACE === "1";

const storeIds = Array.from({ length: STORES }, (_, at) => `s${at}`);
const results: Record<string, StandInCopy[]> = Object.fromEntries(
  storeIds.map((store) => [
    store,
    Array.from({ length: PER_STORE }, (_, at) => ({
      title: `Harbour Book ${store}-${at}`,
      author: `Author ${at}`,
      storeId: store,
      s3Id: `s3-${store}-${at}`,
      format: "EPUB",
    })),
  ]),
);
// The bytes the stand-in sends for the search.
const streamText =
  storeIds.map((store) => sseEvent({ event: "BOOK", data: JSON.stringify(results[store]) })).join("") +
  sseEvent({ event: "END", data: "" });

interface Run {
  ms: number;
  longestGap: number;
  /** Our road only: frame gaps over 50 ms after the first byte. */
  over50?: number;
  /** Our road only: the longest gap of frames that began after the first byte. */
  longestInside?: number;
  results: number;
  /** The Enter's keydown dispatch, and the first bytes and keyword request after the Enter. */
  enterMs?: number;
  /** The Enter's whole task (with the render React runs in it), and the longest task from the Enter to the first byte. */
  enterTaskMs?: number;
  longestTaskToFirstByte?: number;
  firstByteAfterEnter?: number;
  keywordRequestAfterEnter?: number;
  aiFirstByteAfterEnter?: number;
  /** From the Enter to the last store's page drawn, the longest frame gap of frames ended after the Enter, and how many exceed 50 ms. */
  fromEnterMs?: number;
  longestFromEnter?: number;
  over50FromEnter?: number;
  /** Tasks over 16 ms after the Enter (with what ran in them), and frame gaps over 50 ms, each from when it began. */
  longTasks?: { afterEnter: number; ms: number; marks: string[] }[];
  gaps?: { afterEnter: number; ms: number }[];
  styleChanges?: string[];
}

const GLOBAL = "StoreSearchBench";
const lines: string[] = [];
let service: AccountService;
let bundle: string;

beforeAll(async () => {
  bundle = await bundleTestPage("bench/storeSearchPage.ts", GLOBAL);
  service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
  const stores = createStoreSearchService({
    stores: storeIds.map((id) => ({ id, name: `Store ${id}` })),
    userStores: storeIds,
    keywordQueries: ["Dune"],
    keywordResults: results,
    holdStores: false,
    ai: { process: [], overall: "", suggestions: [], results: [] },
    titles: {},
    tips: [],
    statuses: {},
  });
  service.mount(stores.handle);
});
afterAll(async () => {
  await service?.stop();
  mkdirSync(join(webRoot, "test-results"), { recursive: true });
  writeFileSync(join(webRoot, "test-results", "store-search-bench.txt"), `${lines.join("\n")}\n`);
});

// The disclaimer confirmed and the ten chosen stores shown.
async function ready(call: PageCall): Promise<void> {
  await poll(() => call<boolean>("confirmDisclaimer"), { what: "the disclaimer" });
  await poll(() => call<boolean>("storesShown", STORES), { what: "the chosen stores" });
}

async function keywordSearch(call: PageCall): Promise<Run> {
  await poll(() => call<boolean>("search", "Dune", STORES, TRACE), { what: "the query field" });
  return call<Run>("keywordResult");
}

async function measure(engine: string, call: PageCall): Promise<void> {
  const ours: Run[] = [];
  const parser: Run[] = [];
  // The page left alone for as long as each search took, right after it: the machine's gaps.
  const idle: { longestGap: number; over50: number; longestTask: number }[] = [];
  const load: number[] = [];
  await keywordSearch(call);
  await call("parserOnly", streamText);
  for (let i = 0; i < RUNS; i++) {
    const order = i % 2 === 0 ? (["ours", "parser"] as const) : (["parser", "ours"] as const);
    for (const road of order)
      if (road === "ours") {
        load.push(loadavg()[0]!);
        const run = await keywordSearch(call);
        ours.push(run);
        idle.push(await call("idle", Math.max(run.fromEnterMs ?? run.ms, 100)));
      } else parser.push(await call<Run>("parserOnly", streamText));
  }
  for (const one of parser) expect(one.results).toBe(STORES * PER_STORE);
  for (const one of ours) expect(one.results).toBe(10);
  const m = (runs: Run[], key: "ms" | "longestGap") => median(runs.map((one) => one[key]));
  const line = `${engine}: keyword stream of ${STORES * PER_STORE} results from ${STORES} stores (${(streamText.length / 1024).toFixed(0)} KiB), first byte to the last store's page drawn ${m(ours, "ms").toFixed(1)} ms, SseParser alone on the same bytes ${m(parser, "ms").toFixed(1)} ms (x${(m(ours, "ms") / m(parser, "ms")).toFixed(1)}); longest frame gap after the first byte ${m(ours, "longestGap").toFixed(1)} ms (runs: ${ours.map((one) => one.longestGap.toFixed(0)).join(", ")}), of frames begun after it ${median(ours.map((one) => one.longestInside ?? 0)).toFixed(1)} ms, parser alone ${m(parser, "longestGap").toFixed(1)} ms`;
  const gapsOver = (runs: { over50?: number }[]) => runs.map((one) => one.over50 ?? 0).join(", ");
  const idleLine = `${engine}: frame gaps over 50 ms per search ${gapsOver(ours)}, the page left alone as long right after ${gapsOver(idle)} (longest ${median(idle.map((one) => one.longestGap)).toFixed(1)} ms median, runs: ${idle.map((one) => one.longestGap.toFixed(0)).join(", ")}); load average ${load.map((one) => one.toFixed(1)).join(", ")} on ${cpus().length} cores`;
  const spans = (list: { afterEnter: number; ms: number; marks?: string[] }[] = []) =>
    list
      .map(
        (one) =>
          `${one.ms.toFixed(0)}@${one.afterEnter.toFixed(0)}${one.marks?.length ? ` [${one.marks.join(", ")}]` : ""}`,
      )
      .join(" ") || "none";
  const runsOf = (values: number[]) =>
    `${median(values).toFixed(1)} ms median (runs: ${values.map((one) => one.toFixed(0)).join(", ")})`;
  const enterLine =
    `${engine}: from the Enter: to the last store's page drawn ${runsOf(ours.map((one) => one.fromEnterMs ?? 0))}; ` +
    `the Enter's task ${runsOf(ours.map((one) => one.enterTaskMs ?? 0))}; ` +
    `the longest task to the first byte ${runsOf(ours.map((one) => one.longestTaskToFirstByte ?? 0))}, the page left alone ${runsOf(idle.map((one) => one.longestTask))}; ` +
    `the longest frame gap ${runsOf(ours.map((one) => one.longestFromEnter ?? 0))}, alone ${runsOf(idle.map((one) => one.longestGap))}; ` +
    `frame gaps over 50 ms per search ${ours.map((one) => one.over50FromEnter ?? 0).join(", ")}, alone ${gapsOver(idle)}; ` +
    `load average ${load.map((one) => one.toFixed(1)).join(", ")}${TRACE ? " (commits' layout forced)" : ""}`;
  const courseLine = `${engine}: after the Enter (ms): its keydown ${median(ours.map((one) => one.enterMs ?? 0)).toFixed(1)} (runs: ${ours.map((one) => (one.enterMs ?? 0).toFixed(0)).join(", ")}), the AI stream's first byte ${median(ours.map((one) => one.aiFirstByteAfterEnter ?? 0)).toFixed(0)}, the keyword request ${median(ours.map((one) => one.keywordRequestAfterEnter ?? 0)).toFixed(0)}, its first byte ${median(ours.map((one) => one.firstByteAfterEnter ?? 0)).toFixed(0)}; tasks over 16 ms (length@start) ${ours.map((one) => spans(one.longTasks)).join(" | ")}; frame gaps over 50 ms ${ours.map((one) => spans(one.gaps)).join(" | ")}; style elements added or removed per search ${ours.map((one) => one.styleChanges?.length ?? 0).join(", ")} (${[...new Set(ours.flatMap((one) => one.styleChanges ?? []))].join(" ") || "none"})`;
  console.log(line);
  console.log(idleLine);
  console.log(courseLine);
  console.log(enterLine);
  lines.push(line, idleLine, courseLine, enterLine);
}

describe.skipIf(!existsSync(launcherBinary))("book search in our binary", () => {
  let home: AppHome;
  let shell: LaunchedShell;
  const call: PageCall = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(shell.session, GLOBAL, name, args, { serialise: true });

  beforeAll(async () => {
    home = new AppHome();
    shell = await launchServiceShell(service, home);
    await shell.session.setTimeouts({ script: 120_000 });
    await signIn(shell, service);
    await shelfLoaded(shell);
    await shell.session.execute(
      `history.pushState(null, "", "/library/libraryFindBooks"); window.dispatchEvent(new Event("quorvel:navigation"));`,
    );
    await shell.session.execute(bundle);
    await ready(call);
  });
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
  });

  it("draws 1,000 keyword results from 10 stores against the parser alone on the same bytes", async () => {
    await measure("WebKitGTK", call);
  });
});

describe("book search in Chromium", () => {
  let browser: Browser;
  let context: BrowserContext;
  let page: Page;
  let server: StaticServer;

  beforeAll(async () => {
    server = await startStaticServer({ root: process.env.QV_WEB_DIST ?? distDir });
    browser = await launchChromium();
    // The benchmark's own script is added as a tag: the page's policy admits no inline script.
    context = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true });
    await installFakeShell(context, signedInShell(service, serviceBridge(service, { account: true })));
    page = await context.newPage();
    await page.goto(`${server.origin}/library/libraryFindBooks`);
    await page.addScriptTag({ content: bundle });
    await ready(playwrightCall(() => page, GLOBAL));
  });
  afterAll(async () => {
    await context?.close();
    await browser?.close();
    await server?.close();
  });

  it("draws 1,000 keyword results from 10 stores against the parser alone on the same bytes", async () => {
    await measure(
      "Chromium",
      playwrightCall(() => page, GLOBAL),
    );
  });
});
