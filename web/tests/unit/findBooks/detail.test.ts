import { afterEach, describe, expect, it, vi } from "vitest";
import {
  abortableWait,
  bookstoreSearchUrl,
  cleanDescription,
  findCopies,
  metadataLine,
  searchTitle,
  type CopySources,
} from "@/app/library/libraryDetail/detailRules";
import { readCopy, readerAddress, type ReadDeps } from "@/app/library/libraryDetail/readFlow";
import { SseParser } from "@/services";
import type { StreamHandlers } from "@/app/library/libraryFindBooks/streams";
import { resultsOfEvent } from "@/app/library/libraryFindBooks/types";
import { sseEvent, splitBytes } from "../../support/accountService";

afterEach(() => vi.useRealTimers());

describe("the description", () => {
  const hostile = [
    '<img src=x onerror="window.__pwned=1">',
    '<svg onload="window.__pwned=1"><circle/></svg>',
    '<a href="javascript:window.__pwned=1">link</a>',
    '<span onmouseover="window.__pwned=1">hover</span>',
    '<p style="position:fixed;inset:0">cover</p>',
    "<style>body{display:none}</style>",
    '<iframe srcdoc="<script>parent.__pwned=1</script>"></iframe>',
    '<span class="x" id="y" data-a="1" aria-label="z">kept</span>',
  ].join("");

  it("keeps only bare br, p and span, and their text", () => {
    const clean = cleanDescription(hostile + "<p>End<br></p><br><br/> \n");
    const box = document.createElement("div");
    box.innerHTML = clean;
    document.body.append(box);
    for (const element of box.querySelectorAll("*")) {
      expect(["BR", "P", "SPAN"]).toContain(element.tagName);
      expect(element.attributes).toHaveLength(0);
    }
    expect(box.textContent).toContain("link");
    expect(box.textContent).toContain("hover");
    expect(box.textContent).not.toContain("display:none");
    expect(clean.endsWith("</p>")).toBe(true);
    expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
    box.remove();
  });

  it.each([
    [{ publisher: "P", year: "1999" }, ["P", "1999"]],
    [{ publisher: "P" }, null],
    [{ format: "epub", language: "en", year: " " }, ["epub", "en"]],
    [{}, null],
  ])("metadata %j", (result, expected) => expect(metadataLine(result)).toEqual(expected));

  it("builds the bookstore search with its parameters only", () => {
    const url = new URL(bookstoreSearchUrl("A&B #1", "C?D", "https://store.test"));
    expect(url.origin + url.pathname).toBe("https://store.test/s");
    expect(Object.fromEntries(url.searchParams)).toEqual({ k: "A&B #1 C?D", i: "digital-text" });
    expect(new URL(bookstoreSearchUrl("T", "")).hostname).toBe("127.0.0.1");
  });
});

describe("finding a copy", () => {
  function sources(arrivesAt: number | null, runs = true) {
    const searched: string[] = [];
    const source: CopySources = {
      preloaded: () => (arrivesAt !== null && Date.now() >= arrivesAt ? [{ title: "pre" }] : []),
      preloading: () => runs,
      search: async (title) => {
        searched.push(title);
        return [{ title: "own" }];
      },
      wait: abortableWait,
      now: () => Date.now(),
    };
    return { source, searched };
  }

  it.each([
    { name: "preloaded already", arrivesAt: 0, runs: true, expected: "pre", at: 0 },
    { name: "found at 1.5 s", arrivesAt: 1_500, runs: true, expected: "pre", at: 1_500 },
    { name: "none by 20 s", arrivesAt: null, runs: true, expected: "own", at: 20_000 },
    { name: "no pre-search", arrivesAt: null, runs: false, expected: "own", at: 0 },
  ])("$name", async ({ arrivesAt, runs, expected, at }) => {
    vi.useFakeTimers({ now: 0 });
    const { source, searched } = sources(arrivesAt, runs);
    let settled = false;
    const found = findCopies({ title: "T", author: "A" }, source, new AbortController().signal);
    void found.then(() => (settled = true));
    if (at > 0) {
      await vi.advanceTimersByTimeAsync(at - 1);
      expect(settled).toBe(false);
    }
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(true);
    expect((await found)[0]?.title).toBe(expected);
    expect(searched).toEqual(expected === "own" ? ["T"] : []);
  });

  it("stops waiting when the page leaves", async () => {
    vi.useFakeTimers({ now: 0 });
    const { source, searched } = sources(null);
    const leave = new AbortController();
    const found = findCopies({ title: "T", author: "" }, source, leave.signal);
    await vi.advanceTimersByTimeAsync(1_000);
    leave.abort(new Error("left"));
    await expect(found).rejects.toThrow("left");
    expect(searched).toEqual([]);
  });

  it("a title search collects results until END", async () => {
    let handlers: StreamHandlers | undefined;
    let url = "";
    let closed = false;
    const found = searchTitle(
      (address, given) => {
        url = address;
        handlers = given;
        return () => (closed = true);
      },
      { title: "T&x", author: "A", stores: ["s1", "s2"], size: 10 },
      new AbortController().signal,
    );
    handlers!.onEvent("BOOK", JSON.stringify([{ title: "a" }, { title: "b" }]));
    handlers!.onEvent("END", "");
    expect(await found).toEqual([{ title: "a" }, { title: "b" }]);
    expect(closed).toBe(true);
    expect(new URL(url, "http://x").searchParams.get("title")).toBe("T&x");
  });
});

describe("reading a copy", () => {
  function deps(statuses: number[], stillHere = true) {
    const calls: string[] = [];
    const given: ReadDeps = {
      addToShelf: async (s3Id) => {
        calls.push(`add:${s3Id}`);
        return "b1";
      },
      fetchShelfBook: async (bookId) => {
        const status = statuses.shift() ?? 0;
        calls.push(`poll:${bookId}:${status}`);
        return { title: "T", status };
      },
      merge: async (entry) => void calls.push(`merge:${entry.bookId}:${entry.title}`),
      wait: async (ms) => void calls.push(`wait:${ms}`),
      stillHere: () => stillHere,
      openReader: (bookId) => void calls.push(`open:${readerAddress(bookId)}`),
    };
    return { given, calls };
  }

  it.each([
    {
      name: "ready on the second poll",
      statuses: [0, 1],
      here: true,
      kind: "opened",
      calls: [
        "add:f1",
        "wait:5000",
        "poll:b1:0",
        "wait:5000",
        "poll:b1:1",
        "merge:b1:T",
        "open:/reader?ids=b1",
      ],
    },
    {
      name: "failed",
      statuses: [4],
      here: true,
      kind: "failed",
      calls: ["add:f1", "wait:5000", "poll:b1:4"],
    },
    {
      name: "ready after the user left",
      statuses: [1],
      here: false,
      kind: "merged",
      calls: ["add:f1", "wait:5000", "poll:b1:1", "merge:b1:T"],
    },
  ])("$name", async ({ statuses, here, kind, calls }) => {
    const { given, calls: seen } = deps([...statuses], here);
    expect((await readCopy("f1", given)).kind).toBe(kind);
    expect(seen).toEqual(calls);
  });
});

describe("a keyword stream split anywhere", () => {
  it("gives the same results at every byte offset", () => {
    const text =
      sseEvent({
        event: "BOOK",
        data: JSON.stringify([{ title: "三体", author: "刘慈欣" }, { title: "Émile" }]),
      }) +
      sseEvent({ event: "BOOK", data: JSON.stringify({ title: "😀 book" }) }, { lineEnd: "\r\n" }) +
      sseEvent({ event: "END", data: "" });
    const read = (parts: Uint8Array[]) => {
      const parser = new SseParser();
      const decoder = new TextDecoder();
      const events = parts.flatMap((part) => parser.push(decoder.decode(part, { stream: true })));
      return events.flatMap((event): unknown[] =>
        event.type === "BOOK" ? resultsOfEvent(event.data) : [event.type],
      );
    };
    const whole = read(splitBytes(text, []));
    expect(whole).toEqual([
      { title: "三体", author: "刘慈欣" },
      { title: "Émile" },
      { title: "😀 book" },
      "END",
    ]);
    const length = new TextEncoder().encode(text).length;
    for (let at = 1; at < length; at += 1) expect(read(splitBytes(text, [at]))).toEqual(whole);
  });
});
