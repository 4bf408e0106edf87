// @ts-check
// Start-up of the whole application against a bare WebKitGTK page, in one run: the time from
// starting our binary until the session log records "app.ui.ready" (the page's first route is
// committed and painted), against the time bench/gui's minimal WebKitGTK program needs to print
// "ready" for its static page; and the resident memory of each one's web process at that moment.
// Runs alternate, each in fresh XDG folders; medians and their ratios are printed.
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/startup.mjs
// QV_BUILD_DIR: the native build (default ../build), which holds both programs; QV_STARTUP_RUNS:
// the runs (5); QV_STARTUP_COMPARE: another build of our binary, measured in turn in the same runs.
import { spawn } from "node:child_process";
import { log } from "node:console";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, watch } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { performance } from "node:perf_hooks";
import process from "node:process";
import { clearInterval, clearTimeout, setInterval, setTimeout } from "node:timers";

const runs = Number(process.env.QV_STARTUP_RUNS) || 5;
const limitMs = 60_000;
const buildDir = process.env.QV_BUILD_DIR ?? resolve(import.meta.dirname, "../../build");
const ours = join(buildDir, "app/quorvel");
const baseline = join(buildDir, "bench/gui/qv_minimal_webkit");
// Another build of our binary (an earlier tree's app/quorvel), measured in turn in the same runs.
const other = process.env.QV_STARTUP_COMPARE;
const logDirOf = (/** @type {string} */ home) => join(home, "state/com.velthane.reader/logs");

/** @param {string} home */
function environment(home) {
  for (const dir of ["data", "state", "config", "cache", "home"])
    mkdirSync(join(home, dir), { recursive: true });
  mkdirSync(logDirOf(home), { recursive: true });
  return {
    ...process.env,
    HOME: join(home, "home"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
  };
}

// The process group's web processes (WebKit names them by their executable), resident kB summed.
/** @param {number} group */
function webProcessRss(group) {
  let total = 0;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[2]) !== group || !stat.includes("(WebKitWebProces")) continue;
      total += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${entry}/status`, "utf8"))?.[1] ?? 0);
    } catch {
      // Gone meanwhile.
    }
  }
  return total;
}

// Starts `program` in a group of its own and resolves once `ready(child)` has fired its
// callback: the milliseconds since the start, and the web process's memory, read while the
// whole group is stopped (the baseline quits as soon as it is ready).
/**
 * @param {string} program
 * @param {NodeJS.ProcessEnv} env
 * @param {(child: import("node:child_process").ChildProcess, done: () => void) => () => void} watchReady
 * @returns {Promise<{ ms: number; rssKb: number }>}
 */
function measure(program, env, watchReady) {
  return new Promise((resolveRun, rejectRun) => {
    const start = performance.now();
    const child = spawn(program, [], { env, detached: true, stdio: ["ignore", "pipe", "ignore"] });
    const group = child.pid ?? 0;
    let finished = false;
    /** @param {() => void} settle */
    const finish = (settle) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      stopWatching();
      try {
        process.kill(-group, "SIGKILL");
      } catch {
        // Already gone.
      }
      child.once("exit", settle);
      if (child.exitCode !== null || child.signalCode !== null) settle();
    };
    const stopWatching = watchReady(child, () => {
      const ms = performance.now() - start;
      try {
        process.kill(-group, "SIGSTOP");
      } catch {
        // Reported below as no memory.
      }
      const rssKb = webProcessRss(group);
      finish(() => resolveRun({ ms, rssKb }));
    });
    const timer = setTimeout(
      () => finish(() => rejectRun(new Error(`${program} was not ready in time`))),
      limitMs,
    );
    child.once("error", (error) => finish(() => rejectRun(error)));
  });
}

/** @type {(marker: string) => (child: import("node:child_process").ChildProcess, done: () => void) => () => void} */
const printed = (marker) => (child, done) => {
  let output = "";
  child.stdout?.setEncoding("utf8").on("data", (/** @type {string} */ chunk) => {
    output += chunk;
    if (output.includes(marker)) done();
  });
  return () => {};
};

// "app.ui.ready" in any session log file of `logDir`: followed by inotify, with a slow poll as the
// safety net for a missed event.
/** @type {(logDir: string) => (child: import("node:child_process").ChildProcess, done: () => void) => () => void} */
const logged = (logDir) => (_child, done) => {
  const check = () => {
    for (const name of readdirSync(logDir)) {
      if (
        name.endsWith(".jsonl") &&
        readFileSync(join(logDir, name), "utf8").includes('"event":"app.ui.ready"')
      )
        return done();
    }
  };
  const watcher = watch(logDir, check);
  const poll = setInterval(check, 250);
  return () => {
    watcher.close();
    clearInterval(poll);
  };
};

/** @param {number[]} values */
function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? NaN;
}

async function main() {
  if (!process.env.DISPLAY) {
    log("startup.mjs needs a display: run it under xvfb-run -a dbus-run-session --");
    return;
  }
  for (const program of [ours, baseline, ...(other ? [other] : [])]) {
    if (!existsSync(program)) throw new Error(`${program} is missing: build the native side (QV_BUILD_DIR)`);
  }
  const root = mkdtempSync(join(tmpdir(), "qv-web-startup-"));
  /** @type {{ ms: number; rssKb: number }[]} */
  const oursRuns = [];
  /** @type {{ ms: number; rssKb: number }[]} */
  const baselineRuns = [];
  /** @type {{ ms: number; rssKb: number }[]} */
  const otherRuns = [];
  try {
    // One discarded pair first: both then start from a warm file cache.
    for (let run = -1; run < runs; run++) {
      const baseHome = join(root, `baseline-${run}`);
      const base = await measure(baseline, environment(baseHome), printed("ready"));
      const ourHome = join(root, `ours-${run}`);
      const our = await measure(ours, environment(ourHome), logged(logDirOf(ourHome)));
      const otherHome = join(root, `other-${run}`);
      const compared = other
        ? await measure(other, environment(otherHome), logged(logDirOf(otherHome)))
        : null;
      for (const home of [baseHome, ourHome, otherHome]) rmSync(home, { recursive: true, force: true });
      if (run < 0) continue;
      if (compared) otherRuns.push(compared);
      baselineRuns.push(base);
      oursRuns.push(our);
      log(
        `run ${run + 1}: ours ${our.ms.toFixed(0)} ms, ${(our.rssKb / 1024).toFixed(1)} MiB; ` +
          `baseline ${base.ms.toFixed(0)} ms, ${(base.rssKb / 1024).toFixed(1)} MiB` +
          (compared
            ? `; compared build ${compared.ms.toFixed(0)} ms, ${(compared.rssKb / 1024).toFixed(1)} MiB`
            : ""),
      );
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
  const time = { ours: median(oursRuns.map((r) => r.ms)), baseline: median(baselineRuns.map((r) => r.ms)) };
  const rss = {
    ours: median(oursRuns.map((r) => r.rssKb)),
    baseline: median(baselineRuns.map((r) => r.rssKb)),
  };
  log(
    `start to ready, median of ${runs}: ours ${time.ours.toFixed(0)} ms, baseline ${time.baseline.toFixed(0)} ms`,
  );
  log(`web process memory, median of ${runs}: ours ${rss.ours} kB, baseline ${rss.baseline} kB`);
  log(
    `ratio start-up ${(time.ours / time.baseline).toFixed(2)}, ratio web process memory ${(rss.ours / rss.baseline).toFixed(2)}`,
  );
  if (otherRuns.length) {
    const ms = median(otherRuns.map((r) => r.ms));
    const kb = median(otherRuns.map((r) => r.rssKb));
    log(
      `compared build ${other}: start to ready ${ms.toFixed(0)} ms, memory ${kb} kB; ` +
        `ratios to the baseline ${(ms / time.baseline).toFixed(2)} and ${(kb / rss.baseline).toFixed(2)}`,
    );
  }
}

await main();
