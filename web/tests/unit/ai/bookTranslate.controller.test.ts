import { describe, expect, it, vi } from "vitest";
import type { BookTranslateRequest } from "@/ai/bookTranslate/api";
import { readConfig, type BookTranslateConfig } from "@/ai/bookTranslate/config";
import {
  BookTranslationController,
  RUN_DELAY_MS,
  sourcePreview,
  type ControllerDeps,
} from "@/ai/bookTranslate/controller";
import type { BookTranslationEntry, BookTranslationRecord } from "@/store/fileSystem";

const BODY = `<p id="a">An <i>italic</i> word and <code>x = 1</code> here.</p><p id="b">Second paragraph.</p><p>[3]</p>`;
// The stand-in's transform: upper case outside the markers, the markers kept.
const shout = (text: string) =>
  text.replace(/(\[\[\/?FMT_\d+\]\])|([^[]+)/g, (_m, marker, plain) => marker ?? plain.toUpperCase());

function setUp(config: Partial<BookTranslateConfig> = {}, body = BODY) {
  const doc = document.implementation.createHTMLDocument("section");
  doc.body.innerHTML = body;
  const state = {
    doc,
    config: readConfig(
      { translateEnabled: true, uploadStatus: "uploaded", targetLanguage: "de", ...config },
      "en",
      0,
    ),
    record: null as BookTranslationRecord | null,
    writes: [] as BookTranslationEntry[][],
    timers: [] as (() => void)[],
    updated: [] as number[],
  };
  const send = vi.fn(async (request: BookTranslateRequest) =>
    request.paragraphs.map((p) => ({ cfi: p.cfi, translation: shout(p.text) })),
  );
  const deps = {
    config: () => state.config,
    book: () => ({ hash: "h", bookId: "b1", format: "EPUB", title: "T" }),
    detectedLanguage: () => "en",
    visible: () => {
      const range = state.doc.createRange();
      range.selectNodeContents(state.doc.body);
      return {
        doc: state.doc,
        index: 4,
        range,
        cfiOf: (r) => `cfi-${(r.startContainer as Element).id || "x"}`,
      };
    },
    documents: () => [state.doc],
    readRecord: async () => (state.record ? structuredClone(state.record) : null),
    createRecord: async () => {
      state.record ??= { hash: "h", books: [], translations: {}, createTime: 0, updateTime: 0 };
    },
    storeEntries: async (_hash, entries, language) => {
      state.writes.push(entries);
      for (const entry of entries) {
        const old = state.record!.translations[entry.segmentKey];
        state.record!.translations[entry.segmentKey] = {
          segmentId: entry.segmentId,
          originalText: entry.originalText,
          createTime: 0,
          updateTime: 0,
          translation: { ...old?.translation, [language]: entry.text },
        };
      }
    },
    send,
    reupload: vi.fn(async () => true),
    refresh: vi.fn(async () => undefined),
    sectionUpdated: (_hash, index) => state.updated.push(index),
    retryLabel: () => "Retry",
    setTimer: (run, ms) => {
      expect(ms).toBe(RUN_DELAY_MS);
      state.timers.push(run);
      return () => undefined;
    },
  } satisfies ControllerDeps;
  const controller = new BookTranslationController(deps);
  const reopen = () => {
    state.doc = document.implementation.createHTMLDocument("section");
    state.doc.body.innerHTML = BODY;
  };
  return { state, send, controller, reopen, deps };
}

describe("full-book translation while reading", () => {
  it("translates the visible paragraphs after the pause, keeping italics and code, storing one answer at once", async () => {
    const { state, send, controller } = setUp();
    await controller.relocated("k");
    expect(send).not.toHaveBeenCalled();
    state.timers.at(-1)!();
    await vi.waitFor(() => expect(state.writes).toHaveLength(1));
    expect(send.mock.calls[0]![0]).toMatchObject({
      bookId: "b1",
      bookFileType: "epub",
      bookLang: "en",
      toLang: "de",
      paragraphs: [
        { cfi: "cfi-a", text: "An [[FMT_1]]italic[[/FMT_1]] word and [[FMT_2]]x = 1[[/FMT_2]] here." },
        { cfi: "cfi-b", text: "Second paragraph." },
      ],
    });
    const translation = state.doc.querySelector('#a span[lang="de"]')!;
    expect(translation.innerHTML).toBe("AN <i>ITALIC</i> WORD AND <code>x = 1</code> HERE.");
    expect(state.writes[0]!.map((e) => [e.segmentKey, e.segmentId, e.originalText])).toEqual([
      ["cfi-a", "section-4-block-0-a", "An italic ... = 1 here."],
      ["cfi-b", "section-4-block-1-b", "Second par...paragraph."],
    ]);
    expect(state.updated).toEqual([4]);
  });

  it("shows a reopened chapter's translations without a request, and a tampered record only as text", async () => {
    const { state, send, controller, reopen } = setUp();
    await controller.relocated("k");
    await controller.runNow("k");
    reopen();
    state.record!.translations["cfi-b"]!.translation.de =
      '<span data-translation="yes" data-translation-lang="de"><img src=x onerror="window.__pwned=1">Zweiter<script>window.__pwned=1</script></span>';
    const fresh = setUp();
    Object.assign(fresh.state, { record: state.record, doc: state.doc });
    await fresh.controller.relocated("k");
    expect(fresh.send).not.toHaveBeenCalled();
    expect(state.doc.querySelector("#a span[lang]")?.textContent).toContain("ITALIC");
    expect(state.doc.querySelector("#b")!.textContent).toBe("Second paragraph.Zweiter");
    expect(state.doc.querySelectorAll("img, script")).toHaveLength(0);
    expect(send).toHaveBeenCalledTimes(1);
  });

  it("replaces the translations when another target is chosen, and removes them when switched off", async () => {
    const { state, controller } = setUp();
    await controller.runNow("k");
    state.config = { ...state.config, targetLanguage: "fr" };
    await controller.runNow("k");
    const p = state.doc.getElementById("b")!;
    expect(
      [...p.querySelectorAll('[data-translation="yes"]')].map((e) => e.getAttribute("data-translation-lang")),
    ).toEqual(["fr", "fr"]);
    state.config = { ...state.config, translateEnabled: false };
    controller.switchedOff("k");
    expect(state.doc.body.innerHTML).toBe(BODY);
  });

  it("stores an answer that arrives after switching off without inserting it", async () => {
    const { state, send, controller } = setUp();
    let open!: () => void;
    send.mockImplementationOnce(
      (request) =>
        new Promise((resolve) => {
          open = () => resolve(request.paragraphs.map((p) => ({ cfi: p.cfi, translation: shout(p.text) })));
        }),
    );
    const running = controller.runNow("k");
    await vi.waitFor(() => expect(open).toBeDefined());
    state.config = { ...state.config, translateEnabled: false };
    controller.switchedOff("k");
    open();
    await running;
    expect(state.writes[0]).toHaveLength(2);
    expect(state.doc.body.innerHTML).toBe(BODY);
  });

  it("does nothing while the book is not on the service", async () => {
    const { send, controller } = setUp({ uploadStatus: "idle" });
    await controller.runNow("k");
    expect(send).not.toHaveBeenCalled();
  });

  it("uploads a book the service lost once for all its requests, then reopens the view and runs when they end", async () => {
    // Two long paragraphs: two requests at once, both told the book is missing.
    const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(" ");
    const { state, send, controller, deps } = setUp(
      {},
      `<p id="a">${words(300)}</p><p id="b">${words(300)}</p>`,
    );
    let onService = false;
    let finishUpload!: () => void;
    const answer = send.getMockImplementation()!;
    send.mockImplementation(async (request) => {
      if (!onService) throw Object.assign(new Error("no book"), { code: "210002" });
      return answer(request);
    });
    deps.reupload.mockImplementation(
      () => new Promise<boolean>((resolve) => (finishUpload = () => resolve((onService = true)))),
    );
    let writesAtRefresh = -1;
    deps.refresh.mockImplementation(async () => {
      writesAtRefresh = state.writes.length;
    });
    const running = controller.runNow("k");
    await vi.waitFor(() => expect(send).toHaveBeenCalledTimes(2));
    expect(deps.reupload).toHaveBeenCalledTimes(1);
    expect(deps.refresh).not.toHaveBeenCalled();
    finishUpload();
    await running;
    await vi.waitFor(() => expect(deps.refresh).toHaveBeenCalledTimes(1));
    // The repeats went first; the run after the reopen found nothing left to ask for.
    expect(writesAtRefresh).toBe(2);
    await vi.waitFor(() => expect(state.doc.querySelectorAll("span[lang=de]")).toHaveLength(2));
    expect(send).toHaveBeenCalledTimes(4);
    // Told again later, the book is not uploaded a second time.
    onService = false;
    state.record!.translations = {};
    state.doc.body.innerHTML = `<p id="c">Third.</p>`;
    await controller.runNow("k");
    expect(deps.reupload).toHaveBeenCalledTimes(1);
  });

  it("neither reopens nor runs after an upload that failed", async () => {
    const { send, controller, deps } = setUp();
    send.mockRejectedValue(Object.assign(new Error("no book"), { code: "210002" }));
    deps.reupload.mockResolvedValue(false);
    await controller.runNow("k");
    await Promise.resolve();
    expect(deps.refresh).not.toHaveBeenCalled();
    expect(send).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["short", "short"],
    ["abcdefghij", "abcdefghij"],
    ["abcdefghijk", "abcdefghij...bcdefghijk"],
    ["👍🏽".repeat(11), `${"👍🏽".repeat(10)}...${"👍🏽".repeat(10)}`],
  ])("previews %j as %j", (text, preview) => {
    expect(sourcePreview(text)).toBe(preview);
  });
});
