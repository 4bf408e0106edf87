import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { actionOf, matchesBinding, type KeyInput } from "@/reader/input/bindings";
import { handleReaderKey, lineStep, type KeyboardHost } from "@/reader/input/keyboard";
import { ClickTimer, classifyClick } from "@/reader/input/clicks";
import { crossingStep, scrollsItself, WheelCrossing, wheelTurn } from "@/reader/input/wheel";
import { touchEndDecision, touchMoveDecision } from "@/reader/input/touch";
import {
  badgePercent,
  dragFraction,
  heldPercent,
  pageCounterText,
  progressPercent,
} from "@/reader/input/progress";
import { attachFrameForwarders, isEditable } from "@/reader/input/forwarders";
import { onFrameInput, type FrameInput } from "@/reader/input/messages";
import { createEventBus } from "@/services/eventBus";

const key = (k: string, mods: Partial<KeyInput> = {}): KeyInput => ({
  key: k,
  ctrlKey: false,
  altKey: false,
  metaKey: false,
  shiftKey: false,
  ...mods,
});

describe("bindings", () => {
  it.each([
    [key("ArrowLeft"), "ArrowLeft", true],
    [key("arrowleft"), "ArrowLeft", true],
    [key("ArrowLeft", { ctrlKey: true }), "ArrowLeft", false],
    [key("ArrowLeft", { altKey: true }), "ArrowLeft", false],
    [key("ArrowLeft", { metaKey: true }), "ArrowLeft", false],
    [key("ArrowLeft", { shiftKey: true }), "ArrowLeft", false],
    [key("k", { ctrlKey: true }), "ctrl+K", true],
    [key("k", { ctrlKey: true, shiftKey: true }), "ctrl+k", false],
    [key("k", { altKey: true }), "opt+k", true],
    [key("k", { metaKey: true }), "cmd+k", true],
    [key("k", { metaKey: true, shiftKey: true }), "Meta+Shift+K", true],
    [key(" "), " ", true],
    [key(" ", { shiftKey: true }), " ", false],
  ])("%o against %s → %s", (input, text, expected) => {
    expect(matchesBinding(input, text)).toBe(expected);
  });

  it("maps the default keys to their actions", () => {
    expect(actionOf(key("ArrowRight"))).toBe("onGoRight");
    expect(actionOf(key("ArrowDown"))).toBe("onGoNext");
    expect(actionOf(key("ArrowUp"))).toBe("onGoPrev");
    expect(actionOf(key(" "))).toBe("onTogglePlayOrPage");
    expect(actionOf(key("ArrowRight", { ctrlKey: true }))).toBeNull();
  });
});

describe("keyboard", () => {
  function host(speaking = false) {
    const calls: string[] = [];
    const h: KeyboardHost = {
      goLeft: () => calls.push("left"),
      goRight: () => calls.push("right"),
      next: (d) => calls.push(`next ${d}`),
      prev: (d) => calls.push(`prev ${d}`),
      isSpeaking: () => speaking,
      togglePlay: () => calls.push("toggle"),
      settings: () => ({ defaultFontSize: 20, lineHeight: 2 }),
    };
    return { h, calls };
  }

  it.each([
    ["ArrowLeft", false, false, ["left"], true],
    ["ArrowDown", false, false, ["next 120"], true],
    ["ArrowUp", false, false, ["prev 120"], true],
    [" ", false, false, ["right"], true],
    [" ", false, true, ["toggle"], true],
    ["Backspace", false, false, [], true],
    ["Backspace", true, false, [], false],
    ["ArrowLeft", true, false, [], false],
    ["x", false, false, [], false],
  ])("%j (in a field %s, speaking %s)", (k, inField, speaking, expected, prevented) => {
    const { h, calls } = host(speaking);
    expect(handleReaderKey(key(k), inField, h)).toBe(prevented);
    expect(calls).toEqual(expected);
  });

  it("steps three lines of the defaults without settings", () => {
    expect(lineStep(null)).toBeCloseTo(16 * 1.6 * 3);
    expect(lineStep({ defaultFontSize: "big" })).toBeCloseTo(16 * 1.6 * 3);
  });

  it.each([
    ["<input>", true],
    ["<textarea></textarea>", true],
    ['<div contenteditable="true"></div>', false],
    ["<p></p>", false],
  ])("%s is a field: %s", (html, expected) => {
    document.body.innerHTML = html;
    // jsdom has no isContentEditable; the flag is what browsers give.
    expect(isEditable(document.body.firstElementChild)).toBe(expected);
  });
});

describe("clicks", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const timers = () => ({
    now: () => Date.now(),
    setTimeout: (run: () => void, ms: number) => setTimeout(run, ms),
    clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });

  it.each([
    [249, 0],
    [251, 2],
  ])("a second click %i ms after the first gives %i single clicks", (gap, singles) => {
    const timer = new ClickTimer({ timers: timers() });
    let count = 0;
    timer.press();
    timer.click(() => count++);
    vi.advanceTimersByTime(gap);
    timer.press();
    timer.click(() => count++);
    vi.advanceTimersByTime(1000);
    expect(count).toBe(singles);
  });

  it("counts a click only when a press came within 500 ms", () => {
    const timer = new ClickTimer({ timers: timers() });
    let count = 0;
    timer.press();
    vi.advanceTimersByTime(250);
    timer.click(() => count++);
    vi.advanceTimersByTime(250);
    expect(count).toBe(1);
    timer.press();
    vi.advanceTimersByTime(251);
    timer.click(() => count++);
    vi.advanceTimersByTime(250);
    expect(count).toBe(1);
  });

  it("takes a click at once on touch platforms", () => {
    const timer = new ClickTimer({ immediate: true, timers: timers() });
    let count = 0;
    timer.press();
    timer.click(() => count++);
    expect(count).toBe(1);
  });

  it.each([
    ["<p><span id=t>text</span></p>", "candidate"],
    ["<sup><span id=t>1</span></sup>", "ignored"],
    ["<a href='#n'><b id=t>x</b></a>", "ignored"],
    ["<video id=t></video>", "ignored"],
    ["<span class='js_readerFooterNote' data-wr-footernote='<b>note</b>'><i id=t>*</i></span>", "footnote"],
  ])("%s is %s", (html, kind) => {
    document.body.innerHTML = html;
    const outcome = classifyClick(document.getElementById("t"));
    expect(outcome.kind).toBe(kind);
    if (outcome.kind === "footnote") expect(outcome.text).toBe("<b>note</b>");
  });
});

describe("wheel", () => {
  it.each([
    [5, "next"],
    [-5, "prev"],
    [0, null],
  ])("paginated %i → %s", (deltaY, direction) => {
    expect(wheelTurn(deltaY)?.direction ?? null).toBe(direction);
  });

  it.each([
    [{ start: 0, end: 500, viewSize: 3000 }, -100, { direction: "prev", distance: 1 }],
    [{ start: 60, end: 560, viewSize: 3000 }, -100, { direction: "prev", distance: 61 }],
    [{ start: 200, end: 700, viewSize: 3000 }, -100, null],
    [{ start: 2500, end: 3000, viewSize: 3000 }, 100, { direction: "next", distance: 1 }],
    [{ start: 2450.4, end: 2950.4, viewSize: 3000 }, 100, { direction: "next", distance: 51 }],
    [{ start: 1000, end: 1500, viewSize: 3000 }, 100, null],
  ])("scrolled at %o with deltaY %i", (position, deltaY, step) => {
    expect(crossingStep(position, deltaY)).toEqual(step);
  });

  it.each([
    [{ scrollTop: 0, scrollHeight: 500, clientHeight: 500 }, 10, false],
    [{ scrollTop: 0, scrollHeight: 2000, clientHeight: 500 }, 10, true],
    [{ scrollTop: 0, scrollHeight: 2000, clientHeight: 500 }, -10, false],
    [{ scrollTop: 700, scrollHeight: 2000, clientHeight: 500 }, -10, true],
    [{ scrollTop: 1500, scrollHeight: 2000, clientHeight: 500 }, 10, false],
  ])("a fixed layout at %o keeps deltaY %i: %s", (box, deltaY, expected) => {
    expect(scrollsItself(box, deltaY)).toBe(expected);
  });

  it("crosses once per 500 ms, 100 ms after the check", () => {
    vi.useFakeTimers();
    try {
      const crossing = new WheelCrossing(() => Date.now());
      const runs: number[] = [];
      const step = () => ({ direction: "prev" as const, distance: 1 });
      crossing.check(step, () => runs.push(Date.now()));
      const start = Date.now();
      vi.advanceTimersByTime(99);
      expect(runs).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(runs).toEqual([start + 100]);
      for (let i = 0; i < 8; i++) {
        vi.advanceTimersByTime(50);
        crossing.check(step, () => runs.push(Date.now()));
      }
      vi.advanceTimersByTime(200);
      expect(runs).toHaveLength(2);
      crossing.dispose();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("touch", () => {
  const at = (clientX: number, clientY: number) => ({ clientX, clientY });
  it.each([
    [at(100, 100), at(111, 105), "hide"],
    [at(100, 100), at(110, 100), null],
    [at(100, 100), at(112, 130), null],
  ])("a move from %o to %o: %s", (start, now, decision) => {
    expect(touchMoveDecision(start, now)).toBe(decision);
  });

  it.each([
    [at(100, 300), at(120, 250), "toggle"],
    [at(100, 300), at(100, 290), "hide"],
    [at(100, 300), at(170, 230), "hide"],
    [at(100, 300), at(400, 0), "hide"],
    [at(100, 300), at(100, 400), "hide"],
  ])("an end from %o to %o in 1000 px: %s", (start, end, decision) => {
    expect(touchEndDecision(start, end, 1000)).toBe(decision);
  });
});

describe("progress", () => {
  it.each([
    [{ fraction: 0.42, isPdf: false, pageinfo: { current: 1, total: 4 } }, 42],
    [{ fraction: 0, isPdf: false, pageinfo: { current: 1, total: 4 } }, 25],
    [
      { fraction: 0, isPdf: true, section: { current: 3, total: 10 }, pageinfo: { current: 0, total: 1 } },
      30,
    ],
    [{ fraction: 0, isPdf: false, pageinfo: { current: 0, total: 0 } }, 0],
    [{ isPdf: false, progress: [3, 12] }, 25],
    [{ isPdf: false, progress: [3, 0] }, 0],
    [{ fraction: 1.7, isPdf: false }, 100],
    [{ fraction: "0.5", isPdf: false }, 0],
  ])("%o → %i %", (source, percent) => {
    expect(progressPercent(source)).toBeCloseTo(percent);
  });

  it("badges a truncated percentage of at least 1, only above 0", () => {
    expect(badgePercent({ fraction: 0.004, isPdf: false })).toBe(1);
    expect(badgePercent({ fraction: 0.999, isPdf: false })).toBe(99);
    expect(badgePercent({ fraction: 0, isPdf: false })).toBeNull();
  });

  it("drags in a fraction of the bar", () => {
    expect(dragFraction(150, { left: 100, width: 200 })).toBe(0.25);
    expect(dragFraction(50, { left: 100, width: 200 })).toBe(0);
    expect(dragFraction(400, { left: 100, width: 200 })).toBe(1);
  });

  it.each([
    ["held while nothing changed", 20, 100, 50],
    ["released once the real value moves", 21, 100, null],
    ["released within 1.5 points", 20, 100, null, 21],
    ["released after 800 ms", 20, 800, null],
  ])("%s", (_name, real, elapsed, expected, dragged = 50) => {
    const hold = { percent: dragged, since: 1000, realAtRelease: 20 };
    expect(heldPercent(hold, real, 1000 + elapsed)).toBe(expected);
  });

  it.each([
    [{ pageinfo: { current: 2, next: 3, total: 9 } }, false, "4 / 9"],
    [{ pageinfo: { current: 2, total: 9 } }, false, "3 / 9"],
    [{ section: { current: 0, total: 12 }, pageinfo: { current: 5, total: 9 } }, true, "1 / 12"],
    [{ pageinfo: { current: 0, total: 0 } }, false, null],
  ])("page counter of %o (by section %s)", (counters, bySection, text) => {
    expect(pageCounterText(counters, bySection)).toBe(text);
  });
});

describe("frame forwarders", () => {
  let seen: FrameInput[] = [];
  let stop: () => void = () => {};
  beforeEach(() => {
    seen = [];
    stop = onFrameInput((input) => seen.push(input));
  });
  afterEach(() => stop());

  function section(live: () => boolean) {
    const frame = document.createElement("iframe");
    document.body.append(frame);
    const doc = frame.contentDocument!;
    doc.body.innerHTML = "<p id=p>text</p><input id=field>";
    const bus = createEventBus();
    const detach = attachFrameForwarders({ bookKey: "book", doc, index: 0 }, { isLive: live, bus });
    return { doc, detach, bus, frame };
  }

  it("prevents the reader's keys in the book and delivers them with the book key", () => {
    const { doc, detach } = section(() => true);
    const view = doc.defaultView!;
    for (const k of ["Backspace", "ArrowDown", "ArrowUp", " ", "ArrowRight"]) {
      const event = new view.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true });
      doc.getElementById("p")!.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(k !== "ArrowRight");
    }
    expect(seen.map((s) => [s.message.type, s.message.bookKey, (s.message as { key: string }).key])).toEqual(
      ["Backspace", "ArrowDown", "ArrowUp", " ", "ArrowRight"].map((k) => ["iframe-keydown", "book", k]),
    );
    const typed = new view.KeyboardEvent("keydown", { key: "Backspace", bubbles: true, cancelable: true });
    doc.getElementById("field")!.dispatchEvent(typed);
    expect(typed.defaultPrevented).toBe(false);
    expect(seen).toHaveLength(5);
    detach();
  });

  it("drops input of a document the view no longer shows, and after detaching", () => {
    let live = false;
    const { doc, detach } = section(() => live);
    const view = doc.defaultView!;
    doc.dispatchEvent(new view.KeyboardEvent("keydown", { key: "ArrowRight" }));
    expect(seen).toHaveLength(0);
    live = true;
    detach();
    doc.dispatchEvent(new view.KeyboardEvent("keydown", { key: "ArrowRight" }));
    expect(seen).toHaveLength(0);
  });

  it("prevents the history buttons and delivers mouse-ups", () => {
    const { doc, detach } = section(() => true);
    const view = doc.defaultView!;
    const back = new view.MouseEvent("mouseup", { button: 3, bubbles: true, cancelable: true, clientX: 5 });
    doc.body.dispatchEvent(back);
    expect(back.defaultPrevented).toBe(true);
    expect(seen[0]?.message).toMatchObject({ type: "iframe-mouseup", button: 3, clientX: 5 });
    detach();
  });

  it("shows a footer note from its attribute through the bus, as text data", async () => {
    const { doc, detach, bus } = section(() => true);
    doc.body.innerHTML =
      "<span class='js_readerFooterNote' data-wr-footernote='<img src=x onerror=alert(1)>'>*</span>";
    const popups: unknown[] = [];
    const closes: unknown[] = [];
    bus.on("footnote-popup", (e) => void popups.push(e.detail));
    bus.on("voice-picker-close-from-reader-content", (e) => void closes.push(e.detail));
    doc.body.firstElementChild!.dispatchEvent(new doc.defaultView!.MouseEvent("click", { bubbles: true }));
    await Promise.resolve();
    expect(closes).toEqual([{ bookKey: "book" }]);
    expect(popups).toMatchObject([{ bookKey: "book", footnote: "<img src=x onerror=alert(1)>" }]);
    expect(seen).toHaveLength(0);
    detach();
  });
});

describe("the book's window keys", () => {
  it("turn pages, but not for a key a control already took, nor in a field; so do clicks on the view outside its documents", async () => {
    const { startReaderInput } = await import("@/reader/input/readerInput");
    const { EMPTY_VIEW_STATE, resetReaderStore, useReaderStore } =
      await import("@/reader/stores/readerStore");
    resetReaderStore();
    const turns: string[] = [];
    const view = {
      goRight: async () => void turns.push("right"),
      goLeft: async () => void turns.push("left"),
    };
    useReaderStore.getState().putViewState("book", { ...EMPTY_VIEW_STATE, key: "book", view: view as never });
    const stop = startReaderInput("book");
    try {
      const press = (target: EventTarget, taken: boolean) => {
        const event = new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true, cancelable: true });
        if (taken) target.addEventListener("keydown", (e) => e.preventDefault(), { once: true });
        target.dispatchEvent(event);
        return event.defaultPrevented;
      };
      document.body.innerHTML = '<div role="slider" tabindex="0"></div><input>';
      expect(press(document.body, false)).toBe(true);
      press(document.querySelector('[role="slider"]')!, true);
      expect(press(document.querySelector("input")!, false)).toBe(false);
      expect(turns).toEqual(["right"]);
      const element = document.createElement("div");
      Object.assign(view, { element });
      document.body.append(element);
      useReaderStore
        .getState()
        .putViewState("book", { ...EMPTY_VIEW_STATE, key: "book", view: element as never });
      Object.assign(element, view);
      element.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: 10 }));
      element.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: window.innerWidth - 10 }));
      document.body.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: 10 }));
      expect(turns).toEqual(["right", "left", "right"]);
    } finally {
      stop();
      resetReaderStore();
    }
  });
});
