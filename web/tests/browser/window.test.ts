// The window chrome the page draws, on a display with a window manager: the bar moves the window,
// a double click and the controls maximise, restore and minimise it, full screen hides the bar.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { poll, run } from "../support/processes";
import { AppHome, geometryOf, ShellApp, windowOf, type Geometry } from "../support/shell";
import { pointer, WindowManager } from "../support/windowManager";

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

describe("the window chrome", () => {
  let manager: WindowManager;
  let home: AppHome;
  let app: ShellApp;
  let xid: string;
  let screen: { width: number; height: number };

  const geometry = (): Promise<Geometry> => geometryOf(xid);
  const query = (name: string) =>
    app.session.evaluate<boolean>(
      `window.__QUORVEL_NATIVE__.call("plugin:window|${name}", "{}").then(JSON.parse)`,
    );
  const rectOf = (selector: string) =>
    app.session.execute<Rect>(
      "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };",
      selector,
    );
  const fillsScreen = (g: Geometry) =>
    g.x === 0 && g.y === 0 && g.width === screen.width && g.height === screen.height;

  // A point of the drag region, in screen coordinates.
  async function dragPoint(): Promise<{ x: number; y: number }> {
    const [region, g] = await Promise.all([rectOf(".desktop-drag-region"), geometry()]);
    return {
      x: Math.round(g.x + region.x + Math.min(60, region.width / 2)),
      y: Math.round(g.y + region.y + region.height / 2),
    };
  }

  async function waitForChrome(): Promise<void> {
    await poll(
      () =>
        app.session.execute<boolean>(
          // The start-up curtain stands over the page until the interface is ready.
          'return !!document.querySelector(".desktop-chrome .desktop-drag-region") && !document.querySelector("quorvel-startup")',
        ),
      {
        what: "the window chrome without the start-up curtain",
      },
    );
  }

  async function restored(): Promise<Geometry> {
    return poll(
      async () => {
        const g = await geometry();
        return g.viewable && !fillsScreen(g) && !(await query("is_maximized")) ? g : undefined;
      },
      { what: "the window to be restored" },
    );
  }

  beforeAll(async () => {
    manager = await WindowManager.start();
    const info = await run("xdpyinfo", []);
    const [, width, height] = /dimensions:\s+(\d+)x(\d+)/.exec(info) ?? [];
    screen = { width: Number(width), height: Number(height) };
    home = new AppHome();
    app = await ShellApp.launch(home);
    xid = await poll(() => windowOf(app.pid), { what: "the application's window" });
    await poll(async () => (await geometry()).viewable, { what: "the window to be shown" });
    await waitForChrome();
  });
  afterAll(async () => {
    await app?.stop();
    home?.remove();
    await manager?.stop();
  });

  it("draws its own bar on a window without the system's title bar", async () => {
    const frame = await run("xprop", ["-id", xid, "_MOTIF_WM_HINTS"]);
    // Motif hints with the decorations flag set and no decorations.
    expect(frame).toMatch(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/);
    const bar = await rectOf(".desktop-chrome");
    expect(bar).toMatchObject({ x: 0, y: 0, height: 36 });
  });

  it("moves the window when the bar is dragged", async () => {
    const before = await restored();
    const start = await dragPoint();
    const offset = { x: 140, y: 90 };
    await pointer.move(start.x, start.y);
    await pointer.down();
    try {
      // The manager takes the move over once the shell has asked for it, from where the pointer
      // is then: nudge the pointer next to the press until the window follows, then drag.
      let nudge = 0;
      const moving = await poll(
        async () => {
          nudge = nudge >= 4 ? 1 : nudge + 1;
          await pointer.move(start.x + nudge, start.y + nudge);
          const g = await geometry();
          return g.x !== before.x || g.y !== before.y ? g : undefined;
        },
        { what: "the window to follow the pointer", timeoutMs: 30_000 },
      );
      const from = { x: start.x + nudge - (moving.x - before.x), y: start.y + nudge - (moving.y - before.y) };
      await pointer.move(from.x + offset.x, from.y + offset.y);
    } finally {
      await pointer.up();
    }
    const after = await poll(
      async () => {
        const g = await geometry();
        return Math.abs(g.x - before.x - offset.x) <= 2 && Math.abs(g.y - before.y - offset.y) <= 2
          ? g
          : undefined;
      },
      { what: "the window to end where it was dropped" },
    );
    expect({ width: after.width, height: after.height }).toEqual({
      width: before.width,
      height: before.height,
    });
  });

  it("maximises and restores the window on a double click of the bar", async () => {
    const before = await restored();
    const point = await dragPoint();
    await pointer.move(point.x, point.y);
    await pointer.click(2);
    await poll(async () => fillsScreen(await geometry()) && (await query("is_maximized")), {
      what: "the window to be maximised",
    });
    await pointer.move(point.x, 12);
    await pointer.click(2);
    const after = await restored();
    expect({ width: after.width, height: after.height }).toEqual({
      width: before.width,
      height: before.height,
    });
  });

  it("maximises, restores and minimises the window with its controls", async () => {
    await restored();
    await app.session.click(await app.session.find(".desktop-maximize"));
    await poll(async () => fillsScreen(await geometry()), { what: "the window to be maximised" });
    await poll(
      async () =>
        (await app.session.execute<string>(
          'return document.querySelector(".desktop-maximize").textContent',
        )) === "❐",
      { what: "the restore control" },
    );
    await app.session.click(await app.session.find(".desktop-maximize"));
    await restored();

    await app.session.click(await app.session.find(".desktop-minimize"));
    await poll(async () => !(await geometry()).viewable, { what: "the window to be minimised" });
    await run("xdotool", ["windowactivate", "--sync", xid]);
    await poll(async () => (await geometry()).viewable, { what: "the window to come back" });
  });

  it("hides the bar in full screen and draws it again afterwards", async () => {
    const setFullscreen = (value: boolean) =>
      app.session.evaluate(
        `window.__QUORVEL_NATIVE__.call("plugin:window|set_fullscreen", JSON.stringify({ value: ${value} }))`,
      );
    await setFullscreen(true);
    await poll(
      async () =>
        fillsScreen(await geometry()) &&
        (await app.session.execute<boolean>(
          `return !document.querySelector(".desktop-chrome") &&
             document.documentElement.getAttribute("data-window-fullscreen") === "true" &&
             getComputedStyle(document.documentElement).getPropertyValue("--desktop-top-inset").trim() === "0px"`,
        )),
      { what: "full screen without the bar" },
    );
    await setFullscreen(false);
    await restored();
    await waitForChrome();
    expect(await query("is_fullscreen")).toBe(false);
  });
});
