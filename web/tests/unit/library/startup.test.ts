import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SEARCH_DETAIL_KEY, startLibrary, storeSearchDetail } from "@/app/library/actions/startup";
import { groupStore, libraryStore, type WebAppService } from "@/store";
import { captureLogs } from "../frame/support";

type Book = Record<string, unknown>;

const identityChanged = () => Object.assign(new Error("changed"), { name: "AppServiceIdentityChangedError" });

function service(database: string, books: Book[], fail: { list?: Error } = {}) {
  const saved: Book[][] = [];
  const fake = {
    database,
    loadSettings: async () => ({}),
    loadLibraryBooks: async () => {
      if (fail.list) throw fail.list;
      return books;
    },
    saveLibraryBooks: async (list: Book[]) => {
      saved.push(list);
    },
  };
  return { service: fake as unknown as WebAppService, saved };
}

const realInit = groupStore.getState().init;
beforeEach(() => {
  libraryStore.setState({ library: [] });
  groupStore.setState({ init: async () => undefined });
  sessionStorage.clear();
});
afterEach(() => groupStore.setState({ init: realInit }));

describe("start of the shelf", () => {
  it("gives a guest's books without a service id one each, saves them and publishes the list", async () => {
    const { service: guest, saved } = service("AppFileSystem", [
      { localId: "l1", hash: "h1", bookId: "kept" },
      { localId: "l2", hash: "h2" },
    ]);
    expect(await startLibrary(guest, () => true)).toBe("loaded");
    expect(saved).toHaveLength(1);
    expect(saved[0]!.map((book) => book.hash)).toEqual(["h2"]);
    const library = libraryStore.getState().library as Book[];
    expect(library[0]!.bookId).toBe("kept");
    expect(library[1]!.bookId).toMatch(/^[0-9a-f-]{36}$/);
    expect(library[1]!.bookId).toBe(saved[0]![0]!.bookId);
  });

  it("leaves an account's books as they are", async () => {
    const { service: account, saved } = service("user-1", [{ localId: "l2", hash: "h2" }]);
    expect(await startLibrary(account, () => true)).toBe("loaded");
    expect(saved).toEqual([]);
    expect((libraryStore.getState().library as Book[])[0]!.bookId).toBeUndefined();
  });

  it.each<[string, () => void, { list?: Error }, () => boolean, string, string | null]>([
    [
      "a failing group list is logged and the books still load",
      () => groupStore.setState({ init: async () => Promise.reject(new Error("groups down")) }),
      {},
      () => true,
      "loaded",
      "warn",
    ],
    [
      "an identity change while the groups load starts over",
      () => groupStore.setState({ init: async () => Promise.reject(identityChanged()) }),
      {},
      () => true,
      "identityChanged",
      null,
    ],
    [
      "an identity change while the books load starts over",
      () => {},
      { list: identityChanged() },
      () => true,
      "identityChanged",
      null,
    ],
    ["a start no longer current publishes nothing", () => {}, {}, () => false, "identityChanged", null],
    ["any other failure is logged", () => {}, { list: new Error("disk") }, () => true, "failed", "error"],
  ])("%s", async (_case, arrange, fail, isCurrent, outcome, logged) => {
    const logs = captureLogs();
    arrange();
    const { service: guest } = service("AppFileSystem", [{ localId: "l1", hash: "h1", bookId: "b1" }], fail);
    expect(await startLibrary(guest, isCurrent)).toBe(outcome);
    expect((libraryStore.getState().library as Book[]).length).toBe(outcome === "loaded" ? 1 : 0);
    // Log names keep only plain characters: the entry is told by its level.
    const levels = logs.entries
      .map((entry) => entry.level)
      .filter((level) => level === "warn" || level === "error");
    expect(levels).toEqual(logged ? [logged] : []);
  });
});

describe("online book detail from the address", () => {
  const hostile = '<img src=x onerror="alert(1)">';

  it("stores title, author, description and recommendation only as text", () => {
    const params = new URLSearchParams({
      title: hostile,
      author: "A & B",
      desc: "</script>",
      recommend: "]]>",
    });
    expect(storeSearchDetail(params)).toBe(true);
    expect(JSON.parse(sessionStorage.getItem(SEARCH_DETAIL_KEY)!)).toEqual({
      title: hostile,
      author: "A & B",
      description: "</script>",
      recommendedWords: "]]>",
    });
  });

  it.each([["title=T"], ["author=A"], ["title=&author=A"], [""]])("%s stores nothing", (query) => {
    expect(storeSearchDetail(new URLSearchParams(query))).toBe(false);
    expect(sessionStorage.getItem(SEARCH_DETAIL_KEY)).toBeNull();
  });
});
