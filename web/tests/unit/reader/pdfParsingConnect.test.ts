import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  connectPdfParsing,
  MARKDOWN_CACHE_UPDATED,
  LISTENING_INTENT,
  READING_PREPARE,
  readingPageOf,
  relocatedPage,
  type ParsingHost,
} from "@/reader/pdf/parsing/connect";
import { FOLLOW_DELAY_MS } from "@/reader/pdf/parsing/session";
import type { PageWindow } from "@/reader/pdf/parsing/windows";
import { createEventBus, type EventBus } from "@/services";
import { ReadAloudPanelSession } from "@/tts/panel/panelSession";
import { useReadAloudStatusStore } from "@/tts/statusStore";

const done = (taskId: string, pages: number[]) => ({
  task_id: taskId,
  status: "done",
  stage: "base",
  middle_json: { pdf_info: pages.map((p) => ({ page_idx: p, page_size: [1, 1], para_blocks: [] })) },
});

type Step = "register" | "upload" | "record";

function world(
  options: {
    guest?: boolean;
    brief?: { code: string; present: boolean } | Error;
    /** Steps of the upload that fail. */
    failing?: Step[];
    /** Awaited before a step answers (the test's hold on it). */
    hold?: Partial<Record<Step | "brief", Promise<void>>>;
    /** A page bus shared with other listeners (else the test's own map). */
    bus?: EventBus;
  } = {},
) {
  const creates: string[] = [];
  const steps: Step[] = [];
  const messages: string[] = [];
  const spoken: unknown[] = [];
  const loadingListeners = new Set<(loading: boolean) => void>();
  let account: string | null = options.guest ? null : "a1";
  let speaking = false;
  let loading = false;
  let click: ((cursor: { sectionIndex: number; textOffset: number }) => void) | null = null;
  const parsedPages = new Set<number>();
  const step = async (name: Step) => {
    await options.hold?.[name];
    steps.push(name);
    if (options.failing?.includes(name)) throw new Error(`${name} failed`);
  };
  const cancels: string[] = [];
  const handed: number[] = [];
  const emitted: string[] = [];
  const listeners = new Map<string, Set<(detail: Record<string, unknown>) => unknown>>();
  let closeWindow: (() => void) | null = null;
  let requester: ((page: number) => void) | null = null;
  let stream: { onData(data: unknown): void; onError(): void } | null = null;
  let streamsClosed = 0;
  let briefCalls = 0;
  let tasks = 0;
  const host: ParsingHost = {
    bookKey: "book-1",
    book: {
      setPdfParagraphPages: (pages) => {
        for (const page of pages) parsedPages.add((page as { page_idx: number }).page_idx);
        handed.push(...pages.map((p) => (p as { page_idx: number }).page_idx));
      },
      setPdfParagraphContinuations: () => undefined,
      setPdfParagraphPageRequester: (fn) => void (requester = fn),
      setPdfParagraphClickHandler: (fn) => void (click = fn),
      hasPdfParagraphPage: (page) => parsedPages.has(page),
    },
    pageCount: () => 9,
    readingPage: () => 4,
    isGuest: () => account === null,
    account: () => account,
    registerBook: () => step("register"),
    uploadFile: () => step("upload").then(() => ({ fileId: "f1" })),
    recordUpload: ({ fileId }) => step(fileId === "f1" ? "record" : "upload"),
    title: () => "Pages",
    message: (m) => messages.push(m.type === "destroy" ? `destroy ${m.key}` : `${m.type} ${m.text} ${m.key}`),
    isSpeaking: () => speaking,
    readAloud: {
      loading: () => loading,
      setLoading: (value) => {
        loading = value;
        for (const listener of loadingListeners) listener(value);
      },
      onLoadingChange: (listener) => {
        loadingListeners.add(listener);
        return () => loadingListeners.delete(listener);
      },
    },
    briefInfo: async () => {
      briefCalls++;
      await options.hold?.brief;
      const brief = options.brief ?? { code: "0", present: true };
      if (brief instanceof Error) throw brief;
      return brief;
    },
    service: {
      create: async (window: PageWindow) => {
        creates.push(`${window.startPage}:${window.endPage}`);
        return { code: 0, data: { task_id: `t${++tasks}` } };
      },
      status: async () => ({ status: "running" }),
      cancel: (taskId, { keepalive }) => cancels.push(`${taskId}${keepalive ? " keepalive" : ""}`),
      openEvents: async (handlers) => {
        stream = handlers;
        return () => void streamsClosed++;
      },
    },
    on: (type, listener) => {
      if (options.bus) {
        const bus = options.bus;
        const handler = (event: CustomEvent<Record<string, unknown>>) => listener(event.detail);
        bus.on(type, handler);
        return () => bus.off(type, handler);
      }
      const set = listeners.get(type) ?? new Set();
      set.add(listener);
      listeners.set(type, set);
      return () => set.delete(listener);
    },
    emit: (type, detail) => {
      emitted.push(type);
      if (type === "ws-tts-speak") spoken.push((detail as { pdfCursor: unknown }).pdfCursor);
      void options.bus?.dispatch(type, detail);
    },
    onWindowClose: (listener) => {
      closeWindow = listener;
      return () => (closeWindow = null);
    },
    newRequestId: () => "r",
    log: () => undefined,
  };
  const send = (type: string, detail: Record<string, unknown>) =>
    [...(listeners.get(type) ?? [])].map((listener) => listener(detail));
  const connection = connectPdfParsing(host);
  return {
    connection,
    creates,
    cancels,
    handed,
    emitted,
    send,
    listenerCount: () => [...listeners.values()].reduce((n, set) => n + set.size, 0),
    closeWindow: () => closeWindow?.(),
    request: (page: number) => requester?.(page),
    hasRequester: () => requester !== null,
    data: (value: unknown) => stream?.onData(value),
    streamError: () => stream?.onError(),
    streamsClosed: () => streamsClosed,
    briefCalls: () => briefCalls,
    steps,
    messages,
    spoken,
    switchAccount: (next: string | null) => void (account = next),
    setSpeaking: (value: boolean) => void (speaking = value),
    setLoading: (value: boolean) => host.readAloud.setLoading(value),
    click: (sectionIndex: number, textOffset: number) => click?.({ sectionIndex, textOffset }),
    hasClickHandler: () => click !== null,
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  // The panel keeps whether it was left open in the window session: each case starts closed.
  sessionStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe("the page being read", () => {
  it.each([
    [{ viewSection: 5, progressSection: 2, fraction: 0.9, pageCount: 9 }, 5],
    [{ viewSection: undefined, progressSection: 2, fraction: 0.9, pageCount: 9 }, 2],
    [{ viewSection: -1, progressSection: 2.5, fraction: 0.5, pageCount: 9 }, 4],
    [{ viewSection: 40, pageCount: 9 }, 8],
    [{ fraction: 1, pageCount: 9 }, 8],
    [{ fraction: Number.NaN, pageCount: 9 }, 0],
    [{ fraction: -3, pageCount: 9 }, 0],
    [{ fraction: 0.5 }, 0],
  ])("%o reads page %i", (input, page) => expect(readingPageOf(input)).toBe(page));

  it.each([
    [{ index: 3, section: { current: 5 } }, 3],
    [{ section: { current: 5 } }, 5],
    [{ index: "3" }, undefined],
    [{ index: 1.5, section: { current: -1 } }, undefined],
  ])("a relocate %o names page %s", (detail, page) => expect(relocatedPage(detail)).toBe(page));
});

describe("parsing joined to the open PDF", () => {
  it("submits the reading page's window at once for an account, and its pages reach the book", async () => {
    const w = world();
    await settle();
    expect(w.creates).toEqual(["3:5"]);
    w.data(done("t1", [5, 3]));
    expect(w.handed).toEqual([5, 3]);
    expect(w.emitted).toEqual([MARKDOWN_CACHE_UPDATED]);
  });

  it.each([
    ["present", { code: "0", present: true }, ["3:5"]],
    ["deleted", { code: "0", present: false }, []],
    ["refused check", { code: "1", present: true }, []],
    ["failed check", new Error("offline"), []],
  ])("a guest's source %s submits %j", async (_name, brief, creates) => {
    const w = world({ guest: true, brief });
    await settle();
    w.request(7);
    await settle();
    expect(w.creates).toEqual(creates.length ? [...creates, "6:8"] : []);
  });

  it("a present guest source is checked once; the book's requests submit their pages' windows", async () => {
    const w = world({ guest: true });
    await settle();
    w.request(7);
    w.request(8);
    await settle();
    expect(w.creates).toEqual(["3:5", "6:8"]);
    expect(w.briefCalls()).toBe(1);
  });

  it("follows this book's moves only, after the quiet delay, reading ahead from a window's last page", async () => {
    const w = world();
    await settle();
    w.send("relocate", { bookKey: "other", index: 0 });
    w.send("relocate", { bookKey: "book-1", index: 5 });
    await vi.advanceTimersByTimeAsync(FOLLOW_DELAY_MS - 1);
    expect(w.creates).toEqual(["3:5"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(w.creates).toEqual(["3:5", "6:8"]);
  });

  it("a prepare for this book sets ready after the source check and submits the given page", async () => {
    const w = world({ guest: true });
    await settle();
    const detail: Record<string, unknown> = { bookKey: "book-1", pageIndex: 0 };
    const answered = w.send(READING_PREPARE, detail);
    expect(detail.ready).toBe(false);
    await Promise.all(answered);
    expect(detail.ready).toBe(true);
    expect(w.creates).toEqual(["3:5", "0:2"]);
  });

  it.each([
    ["the window closing", (w: ReturnType<typeof world>) => w.closeWindow(), ["t1 keepalive"]],
    ["leaving the book", (w: ReturnType<typeof world>) => w.connection.stop(), ["t1"]],
  ])(
    "%s cancels unparsed tasks once, closes the stream and lets go of the book",
    async (_n, close, cancels) => {
      const w = world();
      await settle();
      w.request(0);
      await settle();
      w.data(done("t2", [0, 1, 2]));
      close(w);
      close(w);
      w.connection.stop();
      w.closeWindow();
      expect(w.cancels).toEqual(cancels);
      expect(w.streamsClosed()).toBe(1);
      expect(w.hasRequester()).toBe(false);
      expect(w.hasClickHandler()).toBe(false);
      expect(w.listenerCount()).toBe(0);
      w.request(7);
      await settle();
      expect(w.creates).toEqual(["3:5", "0:2"]);
    },
  );

  it("a failed stream is opened again by the next submission, the old one closed", async () => {
    const w = world();
    await settle();
    w.streamError();
    w.request(7);
    await settle();
    expect(w.creates).toEqual(["3:5", "6:8"]);
    expect(w.streamsClosed()).toBe(1);
  });
});

const deferred = () => {
  let release = () => undefined as void;
  const promise = new Promise<void>((resolve) => (release = resolve));
  return { promise, release };
};

describe("a guest's file uploaded when read-aloud prepares", () => {
  const prepare = async (w: ReturnType<typeof world>, pageIndex = 0) => {
    const detail: Record<string, unknown> = { bookKey: "book-1", pageIndex };
    w.send(READING_PREPARE, detail);
    await settle();
    return detail;
  };
  const missing = { code: "0", present: false };

  it.each([
    ["after a listening intent", true, [], ["register", "upload", "record"], ["0:2"], null],
    ["without a listening intent", false, [], [], [], null],
    ["whose registration fails", true, ["register"], ["register"], [], "error library_upload_fail"],
    ["whose transfer fails", true, ["upload"], ["register", "upload"], [], "error library_upload_fail"],
  ] as const)("missing, %s", async (_name, intent, failing, steps, creates, failure) => {
    const w = world({ guest: true, brief: missing, failing: [...failing] });
    await settle();
    if (intent) w.send(LISTENING_INTENT, { bookKey: "book-1" });
    const detail = await prepare(w);
    expect(detail.ready).toBe(true);
    expect(w.steps).toEqual(steps);
    expect(w.creates).toEqual(creates);
    expect(w.connection.sourcePresent()).toBe(creates.length > 0);
    const shown = w.messages.filter((m) => !m.startsWith("destroy"));
    expect(shown.map((m) => m.split(" ").slice(0, 2).join(" "))).toEqual(
      steps.length ? ["loading reader_pdf_uploading", ...(failure ? [failure] : [])] : [],
    );
    if (steps.length) expect(w.messages).toContain("destroy book-1-pdf-uploading");
  });

  it("an uploaded source is not checked or uploaded again, and the start check only looks", async () => {
    const w = world({ guest: true, brief: missing });
    await settle();
    expect(w.briefCalls()).toBe(1);
    expect(w.steps).toEqual([]);
    w.send(LISTENING_INTENT, { bookKey: "book-1" });
    await prepare(w);
    await prepare(w, 7);
    w.request(4);
    await settle();
    expect(w.briefCalls()).toBe(2);
    expect(w.steps).toEqual(["register", "upload", "record"]);
    expect(w.creates).toEqual(["0:2", "6:8", "3:5"]);
  });

  it.each([
    ["the check's answer", "brief", []],
    ["the transfer's end", "upload", ["register", "upload"]],
  ] as const)("%s after an account switch is dropped", async (_name, held, steps) => {
    const hold = deferred();
    const w = world({ guest: true, brief: missing, hold: { [held]: hold.promise } });
    await settle();
    w.send(LISTENING_INTENT, { bookKey: "book-1" });
    const detail = await prepare(w);
    expect(detail.ready).toBe(false);
    w.switchAccount("a2");
    hold.release();
    await settle();
    expect(w.steps).toEqual(steps);
    expect(w.messages.some((m) => m.includes("library_upload_fail"))).toBe(false);
    expect(detail.ready).toBe(true);
  });

  it("a guest's present answer that comes after the switch does not count for the guest", async () => {
    const hold = deferred();
    const w = world({ guest: true, hold: { brief: hold.promise } });
    await settle();
    w.switchAccount("a2");
    hold.release();
    await settle();
    w.switchAccount(null);
    expect(w.connection.sourcePresent()).toBe(false);
    expect(w.creates).toEqual([]);
  });
});

describe("a click on a parsed paragraph", () => {
  it("starts read-aloud there, or once loading has ended with the last click", async () => {
    const w = world();
    await settle();
    w.click(2, 40);
    expect(w.emitted.slice(-3)).toEqual([LISTENING_INTENT, "tts-preload", "ws-tts-speak"]);
    expect(w.spoken).toEqual([{ sectionIndex: 2, textOffset: 40 }]);
    w.click(3, 0);
    w.click(5, 12);
    expect(w.spoken).toHaveLength(1);
    w.setLoading(false);
    expect(w.spoken).toEqual([
      { sectionIndex: 2, textOffset: 40 },
      { sectionIndex: 5, textOffset: 12 },
    ]);
  });

  it("counts as a listening intent for a guest's upload", async () => {
    const w = world({ guest: true, brief: { code: "0", present: false } });
    await settle();
    w.click(0, 0);
    w.setLoading(false);
    const detail: Record<string, unknown> = { bookKey: "book-1" };
    w.send(READING_PREPARE, detail);
    await settle();
    expect(w.steps).toEqual(["register", "upload", "record"]);
    expect(w.creates).toEqual(["3:5"]);
  });
});

describe("with the read-aloud panel on one page bus", () => {
  it.each([
    ["the play button", "press", ["register", "upload", "record"], ["3:5"]],
    ["a paragraph click", "click", ["register", "upload", "record"], ["6:8"]],
    ["a start with no intent", "speak", [], []],
  ] as const)(
    "a guest's missing file goes up before a session from %s",
    async (_name, how, steps, creates) => {
      const bus = createEventBus();
      const recorded = deferred();
      const w = world({
        guest: true,
        brief: { code: "0", present: false },
        hold: { record: recorded.promise },
        bus,
      });
      useReadAloudStatusStore.getState().setBookLang("book-1", "en", false);
      const sessions: string[] = [];
      const controller = {
        state: "stopped",
        init: () => undefined,
        setRate: () => undefined,
        setVoice: () => undefined,
        speak: async () => undefined,
        kill: () => undefined,
      };
      const panel = new ReadAloudPanelSession({
        bookKey: "book-1",
        bus,
        isPdf: () => true,
        createController: () => {
          sessions.push(`after ${w.steps.join(" ") || "nothing"}`);
          return {
            controller: controller as never,
            voices: () => [],
            firstText: async () => "Text.",
            disconnect: () => undefined,
          };
        },
        notify: () => undefined,
        showError: () => undefined,
        title: () => "Pages",
        config: { get: () => ({}), patch: () => undefined },
        menuSubtitleSetting: () => false,
      });
      const detach = panel.attach();
      try {
        await settle();
        if (how === "press") void panel.pressPlay();
        else if (how === "click") w.click(7, 0);
        else void bus.dispatch("ws-tts-speak", { bookKey: "book-1" });
        await settle();
        expect(sessions).toEqual(steps.length ? [] : ["after nothing"]);
        recorded.release();
        await settle();
        expect(w.steps).toEqual(steps);
        expect(sessions).toEqual([`after ${steps.join(" ") || "nothing"}`]);
        // Nothing was parsed for the guest before the file was there.
        expect(w.creates).toEqual(creates);
      } finally {
        detach();
        w.connection.stop();
        useReadAloudStatusStore.setState({ bookLangs: {}, ttsPreload: false, speakStatus: "stop" });
      }
    },
  );
});

describe("the slow-parsing message while reading aloud", () => {
  const lasting = (w: ReturnType<typeof world>) =>
    w.messages.filter((m) => m.includes("book-1-pdf-parsing") && !m.includes("-error"));

  it("shows after five seconds of parsing the page read and goes when its paragraphs come", async () => {
    const w = world();
    w.setSpeaking(true);
    await settle();
    w.data({ task_id: "t1", status: "running", stage: "base" });
    await vi.advanceTimersByTimeAsync(4_999);
    expect(lasting(w)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(lasting(w)).toEqual(["loading reader_pdf_direct_parsing book-1-pdf-parsing"]);
    w.data(done("t1", [3, 4, 5]));
    expect(lasting(w)).toEqual([
      "loading reader_pdf_direct_parsing book-1-pdf-parsing",
      "destroy book-1-pdf-parsing",
    ]);
  });

  it.each([
    [
      "a new reading page",
      (w: ReturnType<typeof world>) => w.send("relocate", { bookKey: "book-1", index: 7 }),
    ],
    [
      "read-aloud ending",
      (w: ReturnType<typeof world>) => w.send("speakStatusChange", { bookKey: "book-1", status: "end" }),
    ],
    ["the page closing", (w: ReturnType<typeof world>) => w.closeWindow()],
  ])("is taken away by %s", async (_name, clear) => {
    const w = world();
    w.setSpeaking(true);
    await settle();
    w.data({ task_id: "t1", status: "running", stage: "base" });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(lasting(w)).toHaveLength(1);
    clear(w);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(lasting(w)).toEqual([
      "loading reader_pdf_direct_parsing book-1-pdf-parsing",
      "destroy book-1-pdf-parsing",
    ]);
  });

  it("stays silent while read-aloud is off, and shows the failure once per ten seconds", async () => {
    const w = world();
    await settle();
    w.data({ task_id: "t1", status: "failed", stage: "base" });
    await vi.advanceTimersByTimeAsync(6_000);
    expect(w.messages).toEqual([]);
    w.setSpeaking(true);
    const failures = () => w.messages.filter((m) => m.includes("reader_pdf_parse_error")).length;
    for (let i = 0; i < 5; i++) {
      w.send("speakStatusChange", { bookKey: "book-1", status: "start" });
      await vi.advanceTimersByTimeAsync(3_000);
    }
    expect(failures()).toBe(2);
  });
});
