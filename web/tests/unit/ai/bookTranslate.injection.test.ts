import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Book, Section } from "@/engine";
import { wrapSections, type InjectionSource } from "@/ai/bookTranslate/sectionInjection";

const XHTML = "application/xhtml+xml";
const content = (body: string) =>
  `<html xmlns="http://www.w3.org/1999/xhtml"><head><title>s</title></head><body>${body}</body></html>`;
const BODY = `<p id="a">First <i>one</i>.</p><p id="b">Second.</p>`;
const STORED = `<span data-translation="yes" data-translation-lang="de" lang="de">ERSTE <i>EINS</i><img src="x" onerror="window.__pwned=1"/><b onclick="window.__pwned=1">!</b></span>`;

// Object URLs and their bodies, as the browser would keep them.
let blobs: Map<string, { type: string; text: string }>;
let made = 0;

beforeEach(() => {
  blobs = new Map();
  vi.stubGlobal("fetch", async (url: string) => {
    const found = blobs.get(url)!;
    return { blob: async () => ({ type: found.type, text: async () => found.text }) };
  });
  URL.createObjectURL = ((blob: Blob) => {
    const url = `blob:ours-${++made}`;
    void blob.text().then((text) => blobs.set(url, { type: blob.type, text }));
    blobs.set(url, { type: blob.type, text: "" });
    return url;
  }) as typeof URL.createObjectURL;
  URL.revokeObjectURL = vi.fn((url: string) => void blobs.delete(url));
});
afterEach(() => vi.unstubAllGlobals());

function setUp(stored: Record<string, string>) {
  const calls = { load: 0, unload: 0 };
  const section: Section = {
    id: "c1.xhtml",
    size: 1,
    load: async () => {
      calls.load++;
      blobs.set("blob:own", { type: XHTML, text: content(BODY) });
      return "blob:own";
    },
    unload: () => void calls.unload++,
    createDocument: async () => new DOMParser().parseFromString(content(BODY), XHTML),
  };
  const own = { load: section.load, unload: section.unload, createDocument: section.createDocument };
  const reads = { count: 0 };
  const source: InjectionSource = {
    language: "de",
    translations: async () => {
      reads.count++;
      return new Map(Object.entries(stored));
    },
    cfiOf: (_index, range) => `cfi-${(range.startContainer as Element).id}`,
  };
  const injection = wrapSections({ sections: [section] } as unknown as Book, source);
  return { section, own, calls, reads, injection };
}

const parse = (text: string) => new DOMParser().parseFromString(text, XHTML);

describe("stored translations put into a section as it loads", () => {
  it("serves the section from our URL with the paragraph's translation, rebuilt and cleaned", async () => {
    const { section, calls } = setUp({ "cfi-a": STORED });
    const url = await section.load();
    expect(url).toMatch(/^blob:ours-/);
    expect(calls.load).toBe(1);
    const doc = parse(section.loadContent!() as string);
    const first = doc.getElementById("a")!;
    expect(first.querySelector('br[data-translation="yes"][data-translation-lang="de"]')).not.toBeNull();
    const translation = first.querySelector('span[data-translation="yes"][lang="de"]')!;
    expect(translation.innerHTML).toContain("ERSTE");
    expect(translation.querySelector("i")?.textContent).toBe("EINS");
    // Only what a translation may hold comes back: no image, no handler.
    expect(translation.querySelector("img")).toBeNull();
    expect(doc.documentElement.outerHTML).not.toMatch(/onerror|onclick|__pwned/);
    expect(doc.getElementById("b")!.querySelector("[data-translation]")).toBeNull();
  });

  it("leaves a section without stored translations as it is", async () => {
    const { section, reads } = setUp({ "cfi-elsewhere": STORED });
    expect(await section.load()).toBe("blob:own");
    expect(reads.count).toBe(1);
    expect([...blobs.keys()]).toEqual(["blob:own"]);
  });

  it("revokes its URL at unload, makes it again after a change, and unwraps", async () => {
    const { section, own, calls, reads, injection } = setUp({ "cfi-b": STORED });
    const first = await section.load();
    // Shown again without an unload: the same result, the store not read again.
    expect(await section.load()).toBe(first);
    expect(reads.count).toBe(1);
    injection.forget(0);
    const second = await section.load();
    expect(second).not.toBe(first);
    expect(reads.count).toBe(2);
    section.unload!();
    expect(calls.unload).toBe(1);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith(first);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith(second);
    const third = await section.load();
    injection.unwrap();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith(third);
    expect(section.load).toBe(own.load);
    expect(section.unload).toBe(own.unload);
    expect(section.createDocument).toBe(own.createDocument);
    expect(section.loadContent).toBeUndefined();
    expect(await section.load()).toBe("blob:own");
  });

  it("puts the translations into the section's parsed document too", async () => {
    const { section } = setUp({ "cfi-a": STORED });
    const doc = await section.createDocument!();
    expect(doc.querySelector('#a span[data-translation="yes"]')?.textContent).toContain("ERSTE");
  });
});
