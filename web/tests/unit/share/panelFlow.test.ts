import { describe, expect, it } from "vitest";
import {
  REMOTE_LIST_ERROR,
  checkBooks,
  compliantBooks,
  createLink,
  linkableUrl,
  restrictedTexts,
  uploadLocalBooks,
  type ShareDeps,
  type UploadProgress,
} from "@/app/share/panelFlow";
import { SHARE_LOG } from "@/app/share/shareLog";
import type { LibraryBook } from "@/store/shelf";

const book = (id: string, fields: Partial<LibraryBook> = {}): LibraryBook => ({
  hash: `h-${id}`,
  bookId: id,
  title: `Title ${id}`,
  format: "EPUB",
  uploadedAt: 1,
  ...fields,
});

/** Fakes of every port; `calls` is the order in which the steps reached them. */
function fakes(options: {
  library: LibraryBook[];
  restricted?: string[];
  check?: () => Promise<{ code: number | string; data?: unknown }>;
  listCode?: number;
  uploadFails?: Error;
}) {
  const calls: string[] = [];
  const logs: string[] = [];
  const library = [...options.library];
  const deps: ShareDeps = {
    checkSensitive: (items) => {
      calls.push(`check:${items.map((item) => item.bookId).join(",")}`);
      if (options.check) return options.check() as never;
      return Promise.resolve({
        code: 0,
        data: items.map((item) => ({
          bookId: item.bookId,
          complianceStatus: options.restricted?.includes(item.bookId) ?? false,
        })),
      });
    },
    listShelfBooks: () => Promise.resolve({ code: options.listCode ?? 0, data: library }),
    addBooksMetadata: (items) => {
      calls.push(`metadata:${items.map((item) => String(item.bookId)).join(",")}`);
      return Promise.resolve({ code: 0 });
    },
    uploadFile: (target) => {
      calls.push(`upload:${target.bookId}`);
      return options.uploadFails ? Promise.reject(options.uploadFails) : Promise.resolve();
    },
    library: () => library,
    updateBook: (target) => {
      const at = library.findIndex((entry) => entry.hash === target.hash);
      if (at >= 0) library[at] = target;
      return Promise.resolve();
    },
    patchOpenReader: (fields) => calls.push(`reader:${fields.bookId}`),
    createShare: (ids) => {
      calls.push(`create:${ids.join(",")}`);
      return Promise.resolve({ code: 0, data: { info: {}, url: "https://share.test/s/c1" } });
    },
    log: (_level, line) => logs.push(line.text),
    now: () => 42,
  };
  return { deps, calls, logs, library };
}

describe("the sensitive check", () => {
  const three = [book("a"), book("r"), book("c")];
  it.each<[string, Parameters<typeof fakes>[0], { success: number; failure: number } | null, string[]]>([
    ["all compliant", { library: three }, { success: 3, failure: 0 }, [SHARE_LOG.checkStarted.text]],
    [
      "one restricted",
      { library: three, restricted: ["r"] },
      { success: 2, failure: 1 },
      [SHARE_LOG.checkStarted.text],
    ],
    [
      "all restricted",
      { library: three, restricted: ["a", "r", "c"] },
      { success: 0, failure: 3 },
      [SHARE_LOG.checkStarted.text, SHARE_LOG.allRestricted.text],
    ],
    [
      "a refused check",
      { library: three, check: () => Promise.resolve({ code: 1001 }) },
      null,
      [SHARE_LOG.checkStarted.text, SHARE_LOG.checkNonZero.text],
    ],
    [
      "a failed check",
      { library: three, check: () => Promise.reject(new Error("down")) },
      null,
      [SHARE_LOG.checkStarted.text, SHARE_LOG.checkFailed.text],
    ],
  ])("%s", async (_, setup, counts, logged) => {
    const { deps, logs } = fakes(setup);
    const result = await checkBooks(three, deps);
    expect(result && { success: result.successCount, failure: result.failureCount }).toEqual(counts);
    expect(logs).toEqual(logged);
  });

  it.each<[string, number, number, string, string[]]>([
    ["one of several", 3, 2, "share_only_compliant", ["common_cancel", "common_continue"]],
    ["all of several", 3, 0, "share_generate_failed", ["common_got_it"]],
    ["a single book", 1, 0, "share_generate_failed", ["common_got_it"]],
  ])("texts when %s is restricted", (_, total, success, title, buttons) => {
    const texts = restrictedTexts({ successCount: success, failureCount: total - success, infos: [] }, total);
    expect(texts.title).toBe(title);
    expect(texts.message).toBe(total === 1 ? "share_file_restricted" : "share_files_restricted");
    expect(texts.count).toBe(total - success);
    expect(texts.listBooks).toBe(total > 1);
    expect([...texts.buttons]).toEqual(buttons);
  });
});

describe("sharing with restricted and local-only books", () => {
  it("continuing uploads the local-only book, then links exactly the compliant ones", async () => {
    const local = book("l", { uploadedAt: null, cloudSyncFailed: true });
    const books = [book("a"), book("r"), local];
    const { deps, calls, library } = fakes({ library: books, restricted: ["r"] });
    const check = (await checkBooks(books, deps))!;
    const compliant = compliantBooks(books, check);
    const progress: UploadProgress[] = [];
    await uploadLocalBooks(compliant, new Set(check.infos.map((b) => b.hash)), deps, (p) => progress.push(p));
    const link = await createLink(compliant, deps);
    expect(calls).toEqual(["check:a,r,l", "metadata:l", "upload:l", "reader:l", "create:a,l"]);
    expect(progress).toEqual([
      { uploading: true, total: 1, completed: 0, error: null },
      { uploading: false, total: 1, completed: 1, error: null },
    ]);
    expect(link).toEqual({ info: {}, url: "https://share.test/s/c1" });
    expect(library[2]).toMatchObject({ bookId: "l", uploadedAt: 42, cloudSyncFailed: false });
  });

  it("a book without a service id gets one before it goes up, and the link carries it", async () => {
    const local = book("x", { bookId: undefined, uploadedAt: null });
    const { deps, calls, library } = fakes({ library: [local] });
    await uploadLocalBooks([local], new Set(), deps, () => undefined);
    const id = library[0]!.bookId!;
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    await createLink([local], deps);
    expect(calls).toEqual([`metadata:${id}`, `upload:${id}`, `reader:${id}`, `create:${id}`]);
  });

  it.each<[string, Parameters<typeof fakes>[0], string]>([
    ["the book list is refused", { library: [], listCode: 500 }, REMOTE_LIST_ERROR],
    ["the upload fails with a message", { library: [], uploadFails: new Error("quota") }, "quota"],
    ["the upload fails without one", { library: [], uploadFails: new Error("") }, "Title l upload failed"],
  ])("the panel shows an error when %s, and makes no link", async (_, setup, shown) => {
    const local = book("l", { uploadedAt: null });
    const { deps, calls } = fakes({ ...setup, library: [local] });
    const progress: UploadProgress[] = [];
    await expect(uploadLocalBooks([local], new Set(), deps, (p) => progress.push(p))).rejects.toThrow(shown);
    if (setup.uploadFails) expect(progress.at(-1)).toMatchObject({ uploading: false, error: shown });
    expect(calls.some((call) => call.startsWith("create:"))).toBe(false);
  });

  it.each<[string, { code: number | string; data?: unknown } | Error, string]>([
    ["refused", { code: 1 }, SHARE_LOG.createNonZero.text],
    ["failed", new Error("down"), SHARE_LOG.createFailed.text],
  ])("a %s link closes the panel", async (_, answer, logged) => {
    const { deps, logs } = fakes({ library: [book("a")] });
    deps.createShare = () =>
      answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer as never);
    expect(await createLink([book("a")], deps)).toBeNull();
    expect(logs.at(-1)).toBe(logged);
  });
});

describe("the share URL", () => {
  it.each<[string, string | null]>([
    ["https://share.test/s/abc", "https://share.test/s/abc"],
    ["http://share.test/s/abc", "http://share.test/s/abc"],
    ["javascript:alert(1)", null],
    ["data:text/html,<b>x</b>", null],
    ["quorvel://action", null],
    ["not a url", null],
  ])("%s becomes a link: %s", (url, link) => {
    expect(linkableUrl(url)).toBe(link);
  });
});
