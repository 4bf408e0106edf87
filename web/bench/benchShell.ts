// What the benchmarks in our binary share: the binary launched on a fresh home (or on the test
// account service) with a bundled page loaded, calls into that page, the web processes' resident
// memory and the median of a run's figures.
import { readFileSync } from "node:fs";
import type { Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { AccountService } from "../tests/support/accountService";
import { launchServiceShell, type LaunchedShell } from "../tests/support/serviceShell";
import { AppHome, descendantsNamed, ShellApp } from "../tests/support/shell";
import { callPage } from "../tests/support/testBundle";

export const median = (values: number[]): number =>
  [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;

/** The resident memory in kB of the web processes under the driver process `pid`. */
export const webProcessRssKb = (pid: number): number =>
  descendantsNamed(pid, "WebKitWebProcess")
    .map((pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0))
    .reduce((a, b) => a + b, 0);

/** A call into a benchmark page: the function `name` of the page's global with `args`. */
export type PageCall = <T>(name: string, ...args: unknown[]) => Promise<T>;

/** Calls into `window[globalName]` of the Playwright page `page` returns. */
export const playwrightCall =
  (page: () => Page, globalName: string): PageCall =>
  <T>(name: string, ...args: unknown[]) =>
    page().evaluate(
      ([g, n, a]) =>
        (window as unknown as Record<string, Record<string, (...x: unknown[]) => Promise<unknown>>>)[g]![n]!(
          ...(a as unknown[]),
        ),
      [globalName, name, args] as const,
    ) as Promise<T>;

export interface BenchPage<S> {
  /** The launched binary, once the suite's set-up has run. */
  readonly shell: S;
  call: PageCall;
  /** The resident memory in kB of the binary's web processes. */
  rssKb(): number;
}

interface PageOptions {
  /** Calls whose answer WebDriver cannot carry as it is pass it as JSON. */
  serialise?: boolean;
}

function benchPage<S extends { session: ShellApp["session"]; driver: ShellApp["driver"] }>(
  current: () => S,
  globalName: string,
  options: PageOptions,
): BenchPage<S> {
  return {
    get shell() {
      return current();
    },
    call: <T>(name: string, ...args: unknown[]) =>
      callPage<T>(current().session, globalName, name, args, options),
    rssKb: () => webProcessRssKb(current().driver.process.pid),
  };
}

/**
 * Launches our binary on a fresh home before the suite (or file) it is called in, loads the page
 * `bundle` makes, whose calls live on `window[globalName]`, and stops both after it.
 */
export function benchInOurBinary(
  bundle: () => Promise<string>,
  globalName: string,
  options: PageOptions = {},
): BenchPage<ShellApp> {
  let home: AppHome | undefined;
  let app: ShellApp | undefined;
  beforeAll(async () => {
    const script = await bundle();
    home = new AppHome();
    app = await ShellApp.launch(home);
    await app.session.setTimeouts({ script: 600_000 });
    await app.session.execute(script);
  });
  afterAll(async () => {
    await app?.stop();
    home?.remove();
  });
  return benchPage(() => app!, globalName, options);
}

/** Like benchInOurBinary, with the binary signed in to a test account service started for it. */
export function benchInOurBinaryWithService(
  bundle: () => Promise<string>,
  globalName: string,
  options: PageOptions = {},
): BenchPage<LaunchedShell> & { readonly service: AccountService } {
  let service: AccountService | undefined;
  let shell: LaunchedShell | undefined;
  beforeAll(async () => {
    const script = await bundle();
    service = await AccountService.start();
    shell = await launchServiceShell(service);
    await shell.session.setTimeouts({ script: 600_000 });
    await shell.session.execute(script);
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
    await service?.stop();
  });
  const page = benchPage(() => shell!, globalName, options);
  return {
    get shell() {
      return shell!;
    },
    get service() {
      return service!;
    },
    call: page.call,
    rssKb: page.rssKb,
  };
}
