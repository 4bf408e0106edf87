import "../../support/nodeBlob";
import { resolveObjectURL } from "node:buffer";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { setInterfaceLanguageSource } from "@/services/language";
import {
  WebAppService,
  getAllRecords,
  getAppService,
  getGuestAppService,
  putRecord,
  saveSettingsRecords,
  type BookRecord,
  type EntityRecord,
} from "@/store";
import { buildEpub } from "../../support/epub";
import { startFileServer, type FileServer } from "../../support/fileServer";

let counter = 0;
const signIn = (userId: string) => localStorage.setItem("user", JSON.stringify({ userId }));
const freshUser = () => {
  const id = `u-${++counter}-${Math.random().toString(36).slice(2)}`;
  signIn(id);
  return id;
};
const book = (fields: Partial<BookRecord>): BookRecord => ({
  hash: "h",
  title: "Title",
  format: "EPUB",
  ...fields,
});

let server: FileServer;
beforeAll(async () => {
  server = await startFileServer();
});
afterAll(() => server.close());
afterEach(() => {
  localStorage.clear();
  setInterfaceLanguageSource(null);
  vi.useRealTimers();
});

describe("settings", () => {
  it("writes the defaults of a new profile once and reads them back unchanged", async () => {
    const db = freshUser();
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_000);
    const service = new WebAppService(false);
    const first = await service.loadSettings();
    const written = await getAllRecords<EntityRecord>(db, "settings");
    vi.setSystemTime(2_000);
    const second = await service.loadSettings();
    expect(await getAllRecords(db, "settings")).toEqual(written);
    expect(second).toEqual({ ...first, lastUpdatedAtGlobalSettings: second.lastUpdatedAtGlobalSettings });
    expect(first).toMatchObject({
      version: 1,
      localBooksDir: "Palvex/Books",
      autoUpload: true,
      screenWakeLock: true,
      globalReadSettings: { sideBarWidth: "15%", highlightStyles: { squiggly: "blue" } },
      globalPdfViewSettings: { scrolled: true, maxColumnCount: 1 },
      globalViewSettings: {
        defaultFontSize: 16,
        lineHeight: 1.6,
        ttsConfigs: { menuBarSubtitleEnabled: true },
      },
    });
    const system = written.find((r) => r.id === "system")!;
    expect(system.value).not.toHaveProperty("globalViewSettings");
    expect(written.find((r) => r.id === "lineHeight")?.value).toEqual({
      key: "lineHeight",
      value: 1.6,
      updatedAt: 1_000,
    });
    expect(second.lastUpdatedAtGlobalSettings).toMatchObject({ lineHeight: 1_000 });
  });

  it.each([
    ["a margin over the limit", { verticalMarginPercent: 35 }, { verticalMarginPercent: 20 }],
    ["a margin that is text", { verticalMarginPercent: "x" }, { verticalMarginPercent: 5 }],
    ["a legacy gap", { gapPercent: 8 }, { gapPercentSingle: 8, gapPercentDouble: 8, gapPercentScroll: 8 }],
    [
      "a legacy gap over the limit",
      { gapPercent: 30 },
      { gapPercentSingle: 20, gapPercentDouble: 20, gapPercentScroll: 20 },
    ],
    [
      "a mode gap beside a legacy one",
      { gapPercent: 8, gapPercentDouble: 3 },
      { gapPercentSingle: 8, gapPercentDouble: 3 },
    ],
  ])("normalises %s", async (_case, stored, expected) => {
    const db = freshUser();
    await saveSettingsRecords(db, { version: 1, localBooksDir: "Palvex/Books", globalViewSettings: stored });
    expect((await new WebAppService(false).loadSettings()).globalViewSettings).toMatchObject(expected);
  });

  it.each([
    ["zh-CN", { fullJustification: true, textIndent: 2 }],
    ["en", { fullJustification: true, textIndent: 0 }],
  ])("applies the language overrides for %s under stored values", async (language, expected) => {
    freshUser();
    setInterfaceLanguageSource(() => language);
    expect((await new WebAppService(false).loadSettings()).globalViewSettings).toMatchObject(expected);
  });

  it("resets the books directory of a settings object older than version 1", async () => {
    const db = freshUser();
    await saveSettingsRecords(db, { localBooksDir: "elsewhere", autoUpload: false });
    const service = new WebAppService(false);
    expect(await service.loadSettings()).toMatchObject({
      version: 1,
      localBooksDir: "Palvex/Books",
      autoUpload: false,
    });
    expect(service.localBooksDir).toBe("Palvex/Books");
  });

  it("replaces missing or unreadable voice preferences and keeps only arrays", async () => {
    freshUser();
    const service = new WebAppService(false);
    expect(await service.loadVoicePreferences()).toEqual({ favorites: [], recent: [] });
    await service.fs.writeFile("voice-preferences.json", "Settings", "{broken");
    expect(await service.loadVoicePreferences()).toEqual({ favorites: [], recent: [] });
    await service.saveVoicePreferences({ favorites: ["v1"], recent: "v2" as unknown as [] });
    expect(await service.loadVoicePreferences()).toEqual({ favorites: ["v1"], recent: [] });
  });
});

describe("accessors", () => {
  it("shares one build among concurrent callers and builds anew after the account changes", async () => {
    const first = freshUser();
    const [a, b] = await Promise.all([getAppService(), getAppService()]);
    expect(a).toBe(b);
    expect(a.database).toBe(first);
    await a.fs.writeFile("x", "Books", "old");
    const second = freshUser();
    await expect(a.fs.readFile("x", "Books", "text")).rejects.toMatchObject({
      name: "AppServiceIdentityChangedError",
    });
    const [next, again] = await Promise.all([getAppService(), getAppService()]);
    expect(next).toBe(again);
    expect(next.database).toBe(second);
    expect(await next.fs.exists("x", "Books")).toBe(false);
  });

  it("the signed-out profile's service refuses to work once an account signed in", async () => {
    const signedOut = await getAppService();
    expect(signedOut.database).toBe("AppFileSystem");
    await signedOut.fs.writeFile("before", "None", "x");
    const account = freshUser();
    await expect(signedOut.fs.writeFile("after", "None", "x")).rejects.toMatchObject({
      name: "AppServiceIdentityChangedError",
    });
    expect((await getAppService()).database).toBe(account);
    expect(await (await getGuestAppService()).fs.exists("after", "None")).toBe(false);
  });

  it("keeps one guest service bound to the guest database across accounts", async () => {
    const guest = await getGuestAppService();
    freshUser();
    expect(await getGuestAppService()).toBe(guest);
    expect(guest.database).toBe("AppFileSystem");
    await guest.fs.writeFile("g", "None", "x");
    expect(await guest.fs.exists("g", "None")).toBe(true);
  });
});

describe("book content", () => {
  const epub = new Uint8Array([0x50, 0x4b, 3, 4, 9, 9]);
  const pdf = new TextEncoder().encode("%PDF-1.7 rest");

  it.each([
    ["the name-based path", "Palvex/Books/h1/Title.epub", epub, "EPUB"],
    ["another file of the format in the book directory", "Palvex/Books/h2/Older Name.EPUB", epub, "EPUB"],
    ["a PDF", "Palvex/Books/h3/Title.pdf", pdf, "PDF"],
  ])("opens the stored file under %s", async (_case, path, bytes, format) => {
    const service = new WebAppService(true);
    await putRecord(service.database, "files", { path, content: new Blob([new Uint8Array(bytes)]) });
    const config = { viewSettings: {} };
    const hash = path.split("/")[2];
    const content = await service.loadBookContent(book({ hash, format }), {}, config);
    expect(content.file.name).toBe(path.slice("Palvex/Books/".length));
    expect([...new Uint8Array(await content.file.arrayBuffer())]).toEqual([...bytes]);
    expect(content.config).toBe(config);
  });

  it("gives a stored book's details from its file", async () => {
    const service = new WebAppService(true);
    const stored = book({ hash: "d1", title: "Details" });
    const bytes = await buildEpub({
      title: "From the file",
      chapters: [{ id: "c1", title: "One", body: "<p>x</p>" }],
    });
    await putRecord(service.database, "files", {
      path: "Palvex/Books/d1/Details.epub",
      content: new Blob([new Uint8Array(bytes)]),
    });
    expect(await service.fetchBookDetails(stored, {})).toMatchObject({ title: "From the file" });
  });

  it("opens the book's remote file when none is stored", async () => {
    server.put("/remote.epub", epub);
    server.reset();
    const service = new WebAppService(true);
    const content = await service.loadBookContent(
      book({ hash: "r1", url: server.url("/remote.epub") }),
      {},
      {},
    );
    expect(content.file.size).toBe(epub.length);
    expect(server.requests.map((r) => r.method)).toEqual(["HEAD"]);
  });

  it.each<[string, { url?: string; format?: string }, string]>([
    ["no file and no URL", {}, "Book file not found"],
    ["a URL of another scheme", { url: "file:///etc/passwd" }, "Book file not found"],
    ["a remote file that is missing", { url: "/missing.epub" }, "Failed to download book file"],
    ["a PDF without its signature", { url: "/fake.pdf", format: "PDF" }, "Book file is not a PDF"],
  ])("fails for %s", async (_case, fields, message) => {
    server.put("/fake.pdf", new TextEncoder().encode("<html>not a pdf"));
    server.reset();
    const url = fields.url?.startsWith("/") ? server.url(fields.url) : fields.url;
    const service = new WebAppService(true);
    const failure = service.loadBookContent(book({ hash: `none-${++counter}`, ...fields, url }), {}, {});
    await expect(failure).rejects.toThrow(message);
    if (fields.url === undefined || !fields.url.startsWith("/")) expect(server.requests).toEqual([]);
  });

  it("deletes a book's local files and chats, leaving other books alone", async () => {
    const service = new WebAppService(true);
    const text = book({ hash: "t1", bookId: "b-t1", title: "Notes.txt", sourceFileType: "txt" });
    for (const path of ["t1/Notes.epub", "t1/Notes.txt", "t1/cover.png", "b-t1/config.json", "t2/Other.epub"])
      await service.fs.writeFile(path, "Books", "x");
    await service.fs.createChatRecord("t1", [{ role: "user", sessionId: "s", sequenceId: 1 }]);
    await service.fs.createChatRecord("b-t1", [{ role: "user", sessionId: "s", sequenceId: 1 }]);
    await service.deleteLocalBooksInBatch([text]);
    expect((await service.fs.readDir("t1", "Books")).length).toBe(0);
    expect(await service.fs.exists("b-t1/config.json", "Books")).toBe(false);
    expect(await service.fs.exists("t2/Other.epub", "Books")).toBe(true);
    await expect(service.fs.readChatRecord("b-t1")).rejects.toThrow("Chat records not found");
  });
});

describe("derived covers", () => {
  const source = book({ bookId: "a", hash: "ha", remoteCoverImageUrl: "https://covers/a.png" });
  const copy = book({ bookId: "d", hash: "hd", sourceBookId: "a" });
  const orphan = book({ bookId: "o", hash: "ho", sourceBookId: "gone" });
  const sameHash = book({ bookId: "s", hash: "ha", sourceBookId: "a" });
  const converted = book({ bookId: "e", hash: "he" });
  const byEpubId = book({
    bookId: "p",
    hash: "hp",
    epubBookId: "e",
    remoteCoverImageUrl: "javascript:alert(1)",
  });

  async function align(books: BookRecord[], changed?: BookRecord) {
    const service = new WebAppService(true);
    for (const hash of ["ha", "ho", "hp", "hd"])
      await service.fs.writeFile(`${hash}/cover.png`, "Books", hash);
    const aligned = await service.alignConvertedDerivedBookCovers(books, changed);
    const coverOf = async (b: BookRecord) =>
      b.coverImageUrl ? await resolveObjectURL(b.coverImageUrl)?.text() : b.coverImageUrl;
    return Promise.all(
      aligned.map(async (b) => ({ id: b.bookId, remote: b.remoteCoverImageUrl, cover: await coverOf(b) })),
    );
  }

  it("gives converted copies their source's covers and orphans their own", async () => {
    const result = await align([source, copy, orphan, sameHash, converted, byEpubId]);
    expect(result).toEqual([
      { id: "a", remote: "https://covers/a.png", cover: undefined },
      { id: "d", remote: "https://covers/a.png", cover: "ha" },
      { id: "o", remote: undefined, cover: "ho" },
      { id: "s", remote: undefined, cover: undefined },
      { id: "e", remote: null, cover: "hp" },
      { id: "p", remote: "javascript:alert(1)", cover: undefined },
    ]);
  });

  it("handles only the copies related to a changed book", async () => {
    const result = await align([source, copy, orphan], source);
    expect(result.map((r) => r.cover)).toEqual([undefined, "ha", undefined]);
    const self = await align([source, copy, orphan], orphan);
    expect(self.map((r) => r.cover)).toEqual([undefined, undefined, "ho"]);
  });
});
