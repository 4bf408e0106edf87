// A window manager for the tests that need one to answer (maximise, full screen, moving): openbox
// on the test runner's display, started by the test and stopped with its process group.
import { Group, poll, run } from "./processes";

export class WindowManager {
  private constructor(readonly process: Group) {}

  // Starts openbox and waits until it has taken the display (_NET_SUPPORTING_WM_CHECK is set).
  static async start(): Promise<WindowManager> {
    if (!process.env.DISPLAY)
      throw new Error("no DISPLAY: run the browser tests through web/scripts/test.sh");
    const group = new Group("openbox", ["--sm-disable"], { env: process.env });
    const managed = await poll(
      async () => {
        if (!group.running) return "ended";
        const check = await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]);
        return /window id # 0x[0-9a-f]+/i.test(check) && "managed";
      },
      { what: "openbox to manage the display", timeoutMs: 10_000 },
    );
    if (managed === "ended") throw new Error(`openbox ended: ${group.text()}`);
    return new WindowManager(group);
  }

  async stop(): Promise<void> {
    await this.process.stop();
    // The root property outlives openbox; the next manager sets it again.
    await run("xprop", ["-root", "-remove", "_NET_SUPPORTING_WM_CHECK"]).catch(() => undefined);
  }
}

// Moves the pointer, presses and releases the primary button: real X events, as a user's.
export const pointer = {
  // `--sync` waits for the pointer to arrive, and forever where it is there already.
  move: async (x: number, y: number): Promise<void> => {
    const at = await run("xdotool", ["getmouselocation", "--shell"]);
    if (new RegExp(`^X=${x}$`, "m").test(at) && new RegExp(`^Y=${y}$`, "m").test(at)) return;
    await run("xdotool", ["mousemove", "--sync", String(x), String(y)]);
  },
  down: () => run("xdotool", ["mousedown", "1"]),
  up: () => run("xdotool", ["mouseup", "1"]),
  click: (count = 1) => run("xdotool", ["click", "--repeat", String(count), "--delay", "80", "1"]),
};
