import "../../support/nodeBlob";
import { afterEach, describe, expect, it } from "vitest";
import { IndexedDbFileSystem, bookFilePath, fileSafeTitle, putRecord, resolveFilePath } from "@/store";

let counter = 0;
const freshName = () => `fs-${++counter}-${Math.random().toString(36).slice(2)}`;
const utf8 = (text: string) => new TextEncoder().encode(text).length;
const hasLoneSurrogate = (text: string) =>
  /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(text);

afterEach(() => localStorage.clear());

describe("path rules", () => {
  it.each([
    ["slash and colon", "War/Peace: Part 1", "War_Peace_ Part 1"],
    ["all unsafe characters", 'a<b>c:d"e/f\\g|h?i*j', "a_b_c_d_e_f_g_h_i_j"],
    ["control characters", "a\u0000b\u001fc\u007f", "a_b_c\u007f"],
    ["a reserved name", "con", "con_"],
    ["a reserved name in upper case", "LPT9", "LPT9_"],
    ["a name that only starts like a reserved one", "com10", "com10"],
    ["blanks around", "  title  ", "title"],
  ])("%s", (_case, title, expected) => {
    expect(fileSafeTitle(title)).toBe(expected);
  });

  it.each([
    ["ASCII", "a".repeat(300), 250],
    ["three-byte characters", "中".repeat(100), 249],
    ["emoji (surrogate pairs, four bytes)", "😀".repeat(75), 248],
    ["mixed", `${"a".repeat(249)}😀tail`, 249],
  ])("cuts a 300-byte title of %s to at most 250 bytes on a code point boundary", (_case, title, bytes) => {
    const safe = fileSafeTitle(title);
    expect(utf8(safe)).toBe(bytes);
    expect(hasLoneSurrogate(safe)).toBe(false);
    expect(title.startsWith(safe)).toBe(true);
  });

  it.each([
    ["Books", "h/x.epub", "Palvex/Books/h/x.epub"],
    ["None", "any/path", "any/path"],
    ["Settings", "voice.json", "Settings/voice.json"],
  ])("resolves base %s", (base, name, path) => {
    expect(resolveFilePath(name, base)).toBe(path);
  });

  it("names the book file by hash and safe title without its last extension", () => {
    expect(bookFilePath({ hash: "h1", title: "My.Book: One.epub", format: "EPUB" })).toBe(
      "h1/My.Book_ One.epub",
    );
    expect(bookFilePath({ hash: "h1", title: "Plain", format: "AZW3" })).toBe("h1/Plain.azw3");
  });
});

describe("files", () => {
  const bytes = [0x68, 0xc3, 0xa9];

  it.each([
    ["a Blob", () => new Blob([new Uint8Array(bytes)])],
    ["an ArrayBuffer", () => new Uint8Array(bytes).buffer],
    ["UTF-8 text", () => "hé"],
  ])("reads %s in both modes", async (_case, make) => {
    const fs = new IndexedDbFileSystem(freshName());
    const content = make();
    await fs.writeFile("f", "Books", content);
    const text = await fs.readFile("f", "Books", "text");
    if (typeof content === "string") expect(text).toBe(content);
    else expect(Object.prototype.toString.call(text)).toBe(Object.prototype.toString.call(content));
    expect([...new Uint8Array(await fs.readFile("f", "Books", "binary"))]).toEqual(bytes);
  });

  it("refuses content of another kind in binary mode and names a missing file", async () => {
    const name = freshName();
    const fs = new IndexedDbFileSystem(name);
    await putRecord(name, "files", { path: "Palvex/Books/odd", content: 42 });
    await expect(fs.readFile("odd", "Books", "binary")).rejects.toThrow(
      "Unsupported content type in IndexedDB",
    );
    await expect(fs.readFile("gone", "Books", "text")).rejects.toThrow("File not found: Palvex/Books/gone");
    await expect(fs.copyFile("Palvex/Books/gone", "x", "Books")).rejects.toThrow("File not found");
  });

  it("lists only the directory's own keys", async () => {
    const fs = new IndexedDbFileSystem(freshName());
    for (const path of ["h1/a.epub", "h1/cover.png", "h1/sub/deep.txt", "h10/x.epub", "h1"])
      await fs.writeFile(path, "Books", "x");
    await fs.writeFile("h1/a.epub", "Settings", "x");
    expect((await fs.readDir("h1", "Books")).map((e) => e.path)).toEqual([
      "Palvex/Books/h1/a.epub",
      "Palvex/Books/h1/cover.png",
      "Palvex/Books/h1/sub/deep.txt",
    ]);
  });

  it("copies, counts and removes", async () => {
    const fs = new IndexedDbFileSystem(freshName());
    await fs.writeFile("a", "Books", "x");
    await fs.copyFile("Palvex/Books/a", "b", "None");
    expect(await fs.exists("b", "None")).toBe(true);
    await fs.removeFile("a", "Books");
    expect(await fs.exists("a", "Books")).toBe(false);
  });
});

describe("identity", () => {
  it("fails every operation of a file system bound to an earlier profile", async () => {
    localStorage.setItem("user", JSON.stringify({ userId: "u-1" }));
    const bound = new IndexedDbFileSystem();
    const named = new IndexedDbFileSystem("u-1");
    await bound.writeFile("a", "Books", "x");
    localStorage.setItem("user", JSON.stringify({ userId: "u-2" }));
    const error = { name: "AppServiceIdentityChangedError", message: "DB id u-2 is invalid" };
    await expect(bound.readFile("a", "Books", "text")).rejects.toMatchObject(error);
    await expect(bound.readDir("", "Books")).rejects.toMatchObject(error);
    await expect(bound.readChatRecord("b")).rejects.toMatchObject(error);
    expect(() => bound.getURL("text")).toThrow(error.message);
    expect(await named.readFile("a", "Books", "text")).toBe("x");
  });

  it("binds to the guest database without a user and keeps working there", async () => {
    const fs = new IndexedDbFileSystem();
    expect(fs.dbId).toBe("AppFileSystem");
    expect(fs.explicitDBId).toBe(false);
    await fs.writeFile("g", "None", "x");
    expect(await fs.exists("g", "None")).toBe(true);
  });
});

describe("chat records and translations", () => {
  it("appends, merges by role, session and sequence, and names a missing record", async () => {
    const fs = new IndexedDbFileSystem(freshName());
    await expect(fs.readChatRecord("b1")).rejects.toThrow("Chat records not found: b1");
    await fs.createChatRecord("b1", [{ role: "user", sessionId: "s", sequenceId: 1, text: "q" }]);
    await fs.createChatRecord("b1", [{ role: "assistant", sessionId: "s", sequenceId: 1, text: "" }]);
    await fs.updateChatRecord("b1", { role: "assistant", sessionId: "s", sequenceId: 1, text: "a" });
    expect((await fs.readChatRecord("b1")).map((m) => m.text)).toEqual(["q", "a"]);
    await fs.dropChatRecord("b1");
    await expect(fs.readChatRecord("b1")).rejects.toThrow("Chat records not found");
  });

  it("merges books and segments, keeping creation times, languages and known original text", async () => {
    const fs = new IndexedDbFileSystem(freshName());
    expect(await fs.readBookTranslation("h")).toBeNull();
    await fs.upsertBookTranslation("h", { bookId: "b", format: "EPUB", title: "One", createTime: 1 });
    await fs.upsertBookTranslation("h", { bookId: "b", format: "EPUB", title: "Two", createTime: 2 });
    await fs.upsertBookTranslationEntry("h", "k", "s1", "Hallo", "de", "Hello");
    await fs.upsertBookTranslationEntry("h", "k", "s1", "Bonjour", "fr");
    const record = (await fs.readBookTranslation("h"))!;
    expect(record.books).toEqual([{ bookId: "b", format: "EPUB", title: "Two", createTime: 1 }]);
    expect(record.translations.k).toMatchObject({
      segmentId: "s1",
      originalText: "Hello",
      translation: { de: "Hallo", fr: "Bonjour" },
    });
  });

  it("writes one answer's entries in one edit, keeping other languages and earlier previews", async () => {
    const fs = new IndexedDbFileSystem(freshName());
    await fs.upsertBookTranslationEntry("h", "a", "s1", "Hallo", "de", "Hello");
    const record = await fs.upsertBookTranslationEntries(
      "h",
      [
        { segmentKey: "a", segmentId: "s1", text: "Bonjour" },
        { segmentKey: "b", segmentId: "s2", text: "Monde", originalText: "World" },
      ],
      "fr",
    );
    expect(record.translations.a).toMatchObject({
      originalText: "Hello",
      translation: { de: "Hallo", fr: "Bonjour" },
    });
    expect(record.translations.b).toMatchObject({
      segmentId: "s2",
      originalText: "World",
      translation: { fr: "Monde" },
    });
    expect(await fs.readBookTranslation("h")).toEqual(record);
  });
});
