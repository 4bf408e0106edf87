// Reads Vitest JSON reports for the test script.
//   node scripts/reports.mjs failed REPORT         the files that failed, one a line (relative to web/)
//   node scripts/reports.mjs count REPORT [RERUN]  "passed failed"; with RERUN, the files it holds
//                                                 count by their second run instead of their first
// A file that failed without a single test result (it did not load, or its set-up failed) counts
// as one failure; a report that is missing or empty counts as one failure too.
import { existsSync, readFileSync } from "node:fs";
import { relative, resolve } from "node:path";

const web = resolve(import.meta.dirname, "..");

function read(path) {
  if (!path || !existsSync(path)) return null;
  const text = readFileSync(path, "utf8");
  return text.trim() ? JSON.parse(text) : null;
}

const fileOf = (result) => relative(web, result.name);

function tally(results) {
  let passed = 0;
  let failed = 0;
  for (const file of results) {
    const tests = file.assertionResults ?? [];
    if (file.status === "failed" && tests.length === 0) failed += 1;
    for (const test of tests) {
      if (test.status === "passed") passed += 1;
      else if (test.status === "failed") failed += 1;
    }
  }
  return { passed, failed };
}

const [command, first, second] = process.argv.slice(2);
const report = read(first);
if (command === "failed") {
  for (const file of report?.testResults ?? []) if (file.status === "failed") console.log(fileOf(file));
} else if (command === "count") {
  if (!report) {
    console.log("0 1");
  } else {
    const rerun = read(second);
    const again = new Set((rerun?.testResults ?? []).map(fileOf));
    const kept = report.testResults.filter((file) => !again.has(fileOf(file)));
    const { passed, failed } = tally([...kept, ...(rerun?.testResults ?? [])]);
    // A rerun that was asked for but left no report is one more failure.
    console.log(passed, failed + (second && !rerun ? 1 : 0));
  }
} else {
  console.error("usage: reports.mjs failed|count REPORT [RERUN]");
  process.exit(2);
}
