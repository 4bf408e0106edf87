// Book search in our binary (the service launcher, signed in, against the account-service stand-in
// with the store-search stand-in): a keyword search whose stream carries 1,000 results from 10
// stores, from the stream's first byte to the frame where the last store's page is drawn, against
// the event-stream parser alone on the same bytes in the same page and run; medians of alternating
// runs after one unmeasured run of each, their ratio and each road's longest frame gap.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService, sseEvent } from "../tests/support/accountService";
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
import { createStoreSearchService, type StandInCopy } from "../tests/support/storeSearchService";
import { callPage, bundleTestPage } from "../tests/support/testBundle";
import { median } from "./benchShell";

const webRoot = resolve(import.meta.dirname, "..");
const STORES = 10;
const PER_STORE = 100;
const RUNS = Number(process.env.QV_BENCH_RUNS ?? 5);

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
  results: number;
}

describe.skipIf(!existsSync(launcherBinary))("book search in our binary", () => {
  let service: AccountService;
  let home: AppHome;
  let shell: LaunchedShell;
  let bundle: string;
  const run = <T>(script: string) => shell.session.execute<T>(script);
  const call = <T>(name: string, ...args: unknown[]) =>
    callPage<T>(shell.session, "StoreSearchBench", name, args, { serialise: true });
  const click = (css: string) =>
    poll(
      () =>
        run<boolean>(
          `const e = document.querySelector(${JSON.stringify(css)}); if (!e) return false; e.click(); return true;`,
        ),
      { what: css },
    );

  beforeAll(async () => {
    bundle = await bundleTestPage("bench/storeSearchPage.ts", "StoreSearchBench");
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
    home = new AppHome();
    shell = await launchServiceShell(service, home);
    await shell.session.setTimeouts({ script: 120_000 });
    await signIn(shell, service);
    await shelfLoaded(shell);
    await run(
      `history.pushState(null, "", "/library/libraryFindBooks"); window.dispatchEvent(new Event("quorvel:navigation"));`,
    );
    await click("[data-testid=find-disclaimer-confirm]");
    await poll(
      async () =>
        (
          await run<string>(
            `return document.querySelector("[data-testid=find-stores-button]")?.textContent ?? ""`,
          )
        ).includes(String(STORES)),
      {
        what: "the chosen stores",
      },
    );
    await run(bundle);
  });
  afterAll(async () => {
    await shell?.stop();
    home?.remove();
    await service?.stop();
  });

  async function keywordSearch(): Promise<Run> {
    if (await run<boolean>(`return !!document.querySelector(".find-result-bar button")`))
      await click(".find-result-bar button");
    await call("watchKeyword", STORES);
    await poll(() => call<boolean>("search", "Dune"), { what: "the query field" });
    return call<Run>("keywordResult");
  }

  it("draws 1,000 keyword results from 10 stores against the parser alone on the same bytes", async () => {
    const ours: Run[] = [];
    const parser: Run[] = [];
    await keywordSearch();
    await call("parserOnly", streamText);
    for (let i = 0; i < RUNS; i++) {
      const order = i % 2 === 0 ? (["ours", "parser"] as const) : (["parser", "ours"] as const);
      for (const road of order)
        if (road === "ours") ours.push(await keywordSearch());
        else parser.push(await call<Run>("parserOnly", streamText));
    }
    for (const one of parser) expect(one.results).toBe(STORES * PER_STORE);
    for (const one of ours) expect(one.results).toBe(10);
    const m = (runs: Run[], key: keyof Run) => median(runs.map((one) => one[key]));
    const lines = [
      `WebKitGTK: keyword stream of ${STORES * PER_STORE} results from ${STORES} stores (${(streamText.length / 1024).toFixed(0)} KiB), first byte to the last store's page drawn ${m(ours, "ms").toFixed(1)} ms, SseParser alone on the same bytes ${m(parser, "ms").toFixed(1)} ms (x${(m(ours, "ms") / m(parser, "ms")).toFixed(1)}); longest frame gap ${m(ours, "longestGap").toFixed(1)} ms (runs: ${ours.map((one) => one.longestGap.toFixed(0)).join(", ")}), parser alone ${m(parser, "longestGap").toFixed(1)} ms`,
    ];
    console.log(lines.join("\n"));
    mkdirSync(join(webRoot, "test-results"), { recursive: true });
    writeFileSync(join(webRoot, "test-results", "store-search-bench.txt"), `${lines.join("\n")}\n`);
  });
});
