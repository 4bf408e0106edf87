import { describe, expect, it } from "vitest";
import {
  DeepSwitch,
  MAX_PROGRESS,
  SwitchClosedError,
  nextProgress,
  statusOf,
  type DeepDeps,
  type DeepState,
  type IndexStatus,
} from "@/ai/deep/deepSwitch";

it.each([
  [{ code: 0, data: { status: 2 } }, 2],
  [{ code: "0", data: { status: "1" } }, 1],
  [{ code: 0, data: { status: 7 } }, 3],
  [{ code: 0, data: null }, 3],
  [{ code: 500, data: { status: 2 } }, 3],
  [null, 3],
])("status of %j is %i", (envelope, status) => {
  expect(statusOf(envelope)).toBe(status);
});

it("grows a building index's progress by 1 to 8 points, never beyond the cap", () => {
  expect([0, 0.5, 0.999999, 1].map((draw) => nextProgress(10, () => draw))).toEqual([11, 15, 18, 18]);
  expect(nextProgress(95, () => 0.999)).toBe(MAX_PROGRESS);
  // A seeded run of draws stays within its bounds all the way up.
  let seed = 7;
  const random = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
  let progress = 0;
  for (let poll = 0; poll < 40; poll++) {
    const next = nextProgress(progress, random);
    expect(next - progress).toBeLessThanOrEqual(8);
    expect(next === MAX_PROGRESS || next - progress >= 1).toBe(true);
    progress = next;
  }
  expect(progress).toBe(MAX_PROGRESS);
});

interface Script {
  statuses: IndexStatus[];
  onService?: () => Promise<string>;
  converted?: boolean[] | "never";
  buildFails?: boolean;
  firstReady?: boolean[];
}

function harness(script: Script) {
  const events: string[] = [];
  const states: DeepState[] = [];
  const statuses = [...script.statuses];
  const converted = script.converted === "never" ? "never" : [...(script.converted ?? [])];
  const firsts = [...(script.firstReady ?? [true, false])];
  const deps: DeepDeps = {
    api: {
      status: async (bookId) => {
        events.push(`status ${bookId}`);
        return statuses.length > 1 ? statuses.shift()! : statuses[0]!;
      },
      build: async (bookId) => {
        events.push(`build ${bookId}`);
        if (script.buildFails) throw new Error("refused");
      },
    },
    ensureOnService:
      script.onService ??
      (async (raise) => {
        raise(5);
        return "b1";
      }),
    needsConvertedFile: script.converted !== undefined,
    hasConvertedFile: async () => {
      events.push("detail");
      return converted === "never" ? false : (converted.shift() ?? true);
    },
    wait: (_ms, signal) =>
      converted === "never"
        ? new Promise((_, reject) => signal.addEventListener("abort", () => reject(new SwitchClosedError())))
        : Promise.resolve(),
    random: () => 0.5,
    remember: (on) => events.push(`remember ${on}`),
    firstReady: () => firsts.shift() ?? false,
    onChange: (state) => states.push(state),
    onAnalyzing: () => events.push("analyzing"),
    onReady: (first) => events.push(`ready ${first}`),
    onFailed: () => events.push("failed"),
  };
  return { switcher: new DeepSwitch(deps), events, states };
}

describe("turning deep analysis on", () => {
  it.each<[string, Script, string[], Partial<DeepState>]>([
    [
      "a ready index",
      { statuses: [2] },
      ["status b1", "remember true", "ready true"],
      { enabled: true, status: 2 },
    ],
    [
      "not built: build, then poll until ready",
      { statuses: [0, 1, 1, 2] },
      [
        "status b1",
        "build b1",
        "status b1",
        "analyzing",
        "status b1",
        "analyzing",
        "status b1",
        "remember true",
        "ready true",
      ],
      { enabled: true, status: 2, progress: 0 },
    ],
    [
      "failed before: built again",
      { statuses: [3, 2] },
      ["status b1", "build b1", "status b1", "remember true", "ready true"],
      { enabled: true },
    ],
    [
      "building elsewhere: poll only",
      { statuses: [1, 2] },
      ["status b1", "status b1", "remember true", "ready true"],
      { enabled: true },
    ],
    ["not possible", { statuses: [4] }, ["status b1", "failed"], { enabled: false, status: 3 }],
    [
      "a build that fails while polled",
      { statuses: [0, 3] },
      ["status b1", "build b1", "status b1", "failed"],
      { enabled: false, status: 3 },
    ],
    [
      "a refused build",
      { statuses: [0], buildFails: true },
      ["status b1", "build b1", "failed"],
      { status: 3 },
    ],
    [
      "a failed upload",
      { statuses: [2], onService: () => Promise.reject(new Error("upload failed")) },
      ["failed"],
      { enabled: false, status: 3 },
    ],
    [
      "a MOBI waits for the converted file",
      { statuses: [2], converted: [false, false, true] },
      ["detail", "detail", "detail", "status b1", "remember true", "ready true"],
      { enabled: true },
    ],
  ])("%s", async (_name, script, events, end) => {
    const run = harness(script);
    await run.switcher.turnOn();
    expect(run.events).toEqual(events);
    expect(run.switcher.current()).toMatchObject({ building: false, ...end });
    expect(run.states.every((state) => state.progress >= 0 && state.progress <= MAX_PROGRESS)).toBe(true);
  });

  it("shows the progress while polling and the tip only the first time", async () => {
    const run = harness({ statuses: [0, 1, 1, 2] });
    await run.switcher.turnOn();
    expect(run.states.map((state) => state.progress)).toEqual([0, 5, 10, 15, 0]);
    run.switcher.turnOff();
    expect(run.switcher.current()).toMatchObject({ enabled: false, status: 2 });
    await run.switcher.turnOn();
    expect(run.events.slice(-3)).toEqual(["remember false", "remember true", "ready false"]);
  });

  it("keeps a MOBI without its converted file building until the panel closes, then fails; a second turn-on meanwhile is ignored", async () => {
    const run = harness({ statuses: [2], converted: "never" });
    const turning = run.switcher.turnOn();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(run.switcher.current().building).toBe(true);
    await run.switcher.turnOn();
    expect(run.events).toEqual(["detail"]);
    run.switcher.close();
    await turning;
    expect(run.events).toEqual(["detail", "failed"]);
    expect(run.switcher.current()).toMatchObject({ building: false, enabled: false, status: 3 });
  });
});
