import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installNativeFake, type NativeFake } from "../support/nativeFake";

type Bridge = typeof import("@/bridge");

let fake: NativeFake;
let bridge: Bridge;

// The registry and the inbox are page-wide singletons: every test gets fresh modules.
beforeEach(async () => {
  vi.resetModules();
  fake = installNativeFake();
  bridge = await import("@/bridge");
});

afterEach(() => {
  vi.useRealTimers();
  fake.uninstall();
});

async function settle(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
}

describe("listenNative", () => {
  it("hands the payload in `payload` and stops after unlisten", async () => {
    const seen: unknown[] = [];
    const unlisten = await bridge.listenNative("quorvel://auth-state-changed", (event) => seen.push(event));
    fake.emit("quorvel://auth-state-changed", { status: "idle" });
    unlisten();
    unlisten();
    fake.emit("quorvel://auth-state-changed", { status: "failed" });
    expect(seen).toEqual([{ event: "quorvel://auth-state-changed", payload: { status: "idle" } }]);
    expect(fake.listenerCount("quorvel://auth-state-changed")).toBe(0);
  });

  it("once-variant unlistens before its handler runs", async () => {
    const counts: number[] = [];
    await bridge.listenNativeOnce("tts-media-command", () =>
      counts.push(fake.listenerCount("tts-media-command")),
    );
    fake.emit("tts-media-command", { action: "play" });
    fake.emit("tts-media-command", { action: "pause" });
    expect(counts).toEqual([0]);
  });

  it("registers nothing outside the shell", async () => {
    fake.uninstall();
    const unlisten = await bridge.listenNative("quorvel://external-files", () => {});
    expect(typeof unlisten).toBe("function");
  });
});

describe("shutdown hooks", () => {
  it("run in registration order, go on after failures and rethrow the last one", async () => {
    const order: string[] = [];
    const first = new Error("first");
    const last = new Error("last");
    bridge.registerShutdownHook(async () => {
      order.push("a");
      throw first;
    });
    const removeB = bridge.registerShutdownHook(() => {
      order.push("b");
    });
    bridge.registerShutdownHook(async () => {
      await Promise.resolve();
      order.push("c");
      throw last;
    });
    bridge.registerShutdownHook(() => {
      order.push("d");
    });
    await expect(bridge.runShutdownHooks()).rejects.toBe(last);
    expect(order).toEqual(["a", "b", "c", "d"]);

    removeB();
    order.length = 0;
    await expect(bridge.runShutdownHooks()).rejects.toBe(last);
    expect(order).toEqual(["a", "c", "d"]);
  });

  it("resolves when every hook succeeds", async () => {
    const done = vi.fn();
    bridge.registerShutdownHook(done);
    await expect(bridge.runShutdownHooks()).resolves.toBeUndefined();
    expect(done).toHaveBeenCalledOnce();
  });
});

describe("afterNextPaint", () => {
  it("fires once after two animation frames", () => {
    vi.useFakeTimers({
      toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"],
    });
    const fired = vi.fn();
    bridge.afterNextPaint(fired);
    vi.advanceTimersToNextFrame();
    expect(fired).not.toHaveBeenCalled();
    vi.advanceTimersToNextFrame();
    expect(fired).toHaveBeenCalledOnce();
    vi.advanceTimersByTime(1000);
    expect(fired).toHaveBeenCalledOnce();
  });

  it("fires after 250 ms when no frame comes", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const frames = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 1);
    const fired = vi.fn();
    bridge.afterNextPaint(fired);
    vi.advanceTimersByTime(249);
    expect(fired).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fired).toHaveBeenCalledOnce();
    expect(frames).toHaveBeenCalledOnce();
  });

  it("does not fire once cancelled", () => {
    vi.useFakeTimers({
      toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"],
    });
    const fired = vi.fn();
    const cancel = bridge.afterNextPaint(fired);
    vi.advanceTimersToNextFrame();
    cancel();
    vi.advanceTimersByTime(1000);
    expect(fired).not.toHaveBeenCalled();
  });
});

describe("UI-ready calls", () => {
  it("read the window state and send the generation", async () => {
    fake
      .handle("desktop_window_state", () => ({ platform: "linux", effects: false, generation: 4 }))
      .handle("desktop_ui_ready", () => null);
    const state = await bridge.desktopWindowState();
    await bridge.sendUiReady(state.generation);
    expect(fake.callsOf("desktop_ui_ready").map((call) => call.args)).toEqual([{ generation: 4 }]);
  });

  it("an error screen releases the window with generation 0 after the next paint", async () => {
    vi.useFakeTimers({
      toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"],
    });
    fake.handle("desktop_ui_ready", () => null);
    const { setLogSink } = await import("@/log");
    const events: string[] = [];
    setLogSink((entry) => events.push(`${entry.level} ${entry.event}`));
    bridge.announceErrorScreen();
    expect(events).toEqual(["error app.startup.error_screen_committed"]);
    expect(fake.callsOf("desktop_ui_ready")).toEqual([]);
    vi.advanceTimersToNextFrame();
    vi.advanceTimersToNextFrame();
    await settle();
    expect(fake.callsOf("desktop_ui_ready").map((call) => call.args)).toEqual([{ generation: 0 }]);
    setLogSink(null);
  });
});

describe("outside-file inbox", () => {
  const batch = (token: string, source: "open" | "drop" = "open") => ({
    source,
    files: [{ token, name: `${token}.epub` }],
  });

  it("delivers pending batches once listening, oldest first", async () => {
    fake.handle("take_pending_open_files", () => [batch("a"), batch("b", "drop")]);
    const seen: string[] = [];
    bridge.subscribeOutsideFiles((delivered) =>
      seen.push(`${delivered.source}:${delivered.files[0]?.token}`),
    );
    await settle();
    expect(seen).toEqual(["open:a", "drop:b"]);
    expect(fake.listenerCount(bridge.EXTERNAL_FILES_EVENT)).toBe(1);
  });

  it("takes once per event, one take after the other", async () => {
    const answers: Array<(batches: unknown[]) => void> = [];
    fake.handle("take_pending_open_files", () => new Promise((resolve) => answers.push(resolve)));
    const seen: string[] = [];
    bridge.subscribeOutsideFiles((delivered) => seen.push(delivered.files[0]?.token ?? ""));
    await settle();
    answers.shift()?.([]);
    await settle();
    expect(fake.callsOf("take_pending_open_files")).toHaveLength(1);

    fake.emit(bridge.EXTERNAL_FILES_EVENT);
    fake.emit(bridge.EXTERNAL_FILES_EVENT);
    await settle();
    expect(fake.callsOf("take_pending_open_files")).toHaveLength(2);
    answers.shift()?.([batch("first")]);
    await settle();
    expect(fake.callsOf("take_pending_open_files")).toHaveLength(3);
    expect(seen).toEqual(["first"]);
    answers.shift()?.([]);
    await settle();
    expect(seen).toEqual(["first"]);
  });

  it("keeps batches for the next subscriber and stops listening on unsubscribe", async () => {
    fake.handle("take_pending_open_files", () => [batch("kept")]);
    const first = vi.fn();
    const unsubscribe = bridge.subscribeOutsideFiles(first);
    unsubscribe();
    await settle();
    expect(fake.listenerCount(bridge.EXTERNAL_FILES_EVENT)).toBe(0);
    expect(first).not.toHaveBeenCalled();

    fake.handle("take_pending_open_files", () => []);
    const second = vi.fn();
    bridge.subscribeOutsideFiles(second);
    await settle();
    expect(second).not.toHaveBeenCalled();

    fake.handle("take_pending_open_files", () => [batch("late")]);
    fake.emit(bridge.EXTERNAL_FILES_EVENT);
    await settle();
    expect(second.mock.calls.map(([delivered]) => delivered.files[0].token)).toEqual(["late"]);
  });

  it("goes on after a failed take", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let answer: () => unknown = () =>
      Promise.reject({ code: "EXTERNAL_FILE_READ", message: "x", retryable: false });
    fake.handle("take_pending_open_files", () => answer());
    const seen = vi.fn();
    bridge.subscribeOutsideFiles(seen);
    await settle();
    expect(error).toHaveBeenCalled();
    answer = () => [batch("after")];
    fake.emit(bridge.EXTERNAL_FILES_EVENT);
    await settle();
    expect(seen).toHaveBeenCalledOnce();
  });

  it("reads a file by its token and releases the tokens", async () => {
    fake
      .handle("read_external_file", ({ token }: { token: string }) =>
        new TextEncoder().encode(`bytes of ${token}`),
      )
      .handle("release_external_files", () => null);
    const file = await bridge.readOutsideFile({ token: "t1", name: "Book.epub" });
    expect(file).toBeInstanceOf(File);
    expect(file.name).toBe("Book.epub");
    expect(await file.text()).toBe("bytes of t1");
    await bridge.releaseOutsideFiles([
      { token: "t1", name: "Book.epub" },
      { token: "t2", name: "B.pdf" },
    ]);
    expect(fake.callsOf("release_external_files").map((call) => call.args)).toEqual([
      { tokens: ["t1", "t2"] },
    ]);
  });
});

describe("watchWindowDrag", () => {
  const drag = (type: string, types: string[] = ["Files"]) => {
    const event = new Event(type, { cancelable: true, bubbles: true });
    Object.defineProperty(event, "dataTransfer", { value: { types } });
    window.dispatchEvent(event);
    return event;
  };

  it("follows files dragged over the window", () => {
    const states: boolean[] = [];
    const stop = bridge.watchWindowDrag((dragging) => states.push(dragging), { isBlocked: () => false });
    expect(drag("dragenter").defaultPrevented).toBe(true);
    drag("dragover");
    drag("dragenter");
    drag("dragleave");
    expect(states).toEqual([true]);
    drag("dragleave");
    expect(states).toEqual([true, false]);
    drag("dragover");
    drag("drop");
    expect(states).toEqual([true, false, true, false]);
    drag("dragenter", ["text/plain"]);
    expect(states).toEqual([true, false, true, false]);
    stop();
    drag("dragenter");
    expect(states).toEqual([true, false, true, false]);
  });

  it("follows the shell's drag events of the window as they happen", async () => {
    const states: boolean[] = [];
    const stop = bridge.watchWindowDrag((dragging) => states.push(dragging), { isBlocked: () => false });
    await vi.waitFor(() => expect(fake.listenerCount("quorvel://window-drag")).toBe(1));
    for (const type of ["enter", "leave", "enter", "drop"]) fake.emit("quorvel://window-drag", { type });
    expect(states).toEqual([true, false, true, false]);
    stop();
    await vi.waitFor(() => expect(fake.listenerCount("quorvel://window-drag")).toBe(0));
    fake.emit("quorvel://window-drag", { type: "enter" });
    expect(states).toEqual([true, false, true, false]);
  });

  it("stays off while a modal dialog is visible", () => {
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    document.body.append(dialog);
    const states: boolean[] = [];
    const stop = bridge.watchWindowDrag((dragging) => states.push(dragging));
    try {
      vi.spyOn(dialog, "getClientRects").mockReturnValue([
        new DOMRect(0, 0, 10, 10),
      ] as unknown as DOMRectList);
      drag("dragenter");
      expect(states).toEqual([]);
      vi.spyOn(dialog, "getClientRects").mockReturnValue([] as unknown as DOMRectList);
      drag("dragover");
      expect(states).toEqual([true]);
    } finally {
      stop();
      dialog.remove();
    }
  });
});

describe("window calls", () => {
  it("name the shell's window commands", async () => {
    for (const command of [
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|start_dragging",
      "plugin:window|close",
      "plugin:window|set_fullscreen",
      "plugin:window|set_theme",
      "plugin:webview|set_webview_zoom",
      "plugin:opener|open_url",
    ]) {
      fake.handle(command, () => null);
    }
    fake.handle("plugin:window|is_maximized", () => true).handle("plugin:app|version", () => "1.1.0");
    await bridge.appWindow.minimize();
    await bridge.appWindow.toggleMaximize();
    await bridge.appWindow.startDragging();
    await bridge.appWindow.close();
    await bridge.appWindow.setFullscreen(true);
    await bridge.appWindow.setTheme(null);
    await bridge.setWebviewZoom(1.25);
    await bridge.openUrl("https://example.com/help?q=1");
    expect(await bridge.appWindow.isMaximized()).toBe(true);
    expect(await bridge.appVersion()).toBe("1.1.0");
    expect(fake.calls.map((call) => [call.command, call.args])).toEqual([
      ["plugin:window|minimize", {}],
      ["plugin:window|toggle_maximize", {}],
      ["plugin:window|start_dragging", {}],
      ["plugin:window|close", {}],
      ["plugin:window|set_fullscreen", { value: true }],
      ["plugin:window|set_theme", { value: null }],
      ["plugin:webview|set_webview_zoom", { value: 1.25 }],
      ["plugin:opener|open_url", { url: "https://example.com/help?q=1" }],
      ["plugin:window|is_maximized", {}],
      ["plugin:app|version", {}],
    ]);
  });

  it.each(["mailto:someone@example.com", "file:///etc/passwd", "javascript:alert(1)", "not a url"])(
    "the opener refuses %s before any call",
    async (url) => {
      await expect(bridge.openUrl(url)).rejects.toMatchObject({ code: "OPEN_URL_REFUSED" });
      expect(fake.calls).toEqual([]);
    },
  );

  it("answer for a plain browser window outside the shell", async () => {
    fake.uninstall();
    await expect(bridge.appWindow.isMaximized()).resolves.toBe(false);
    await expect(bridge.appWindow.minimize()).resolves.toBeUndefined();
    await expect(bridge.appVersion()).resolves.toBeNull();
  });
});
