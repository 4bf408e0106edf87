// The shared-book check as the library's delete flows meet it: the check's own confirmation takes
// the place of the caller's, and its two control-flow errors end the flow without a failure.
import { describe, expect, it } from "vitest";
import { createLibraryActions, type ActionDeps, type ShelfService } from "@/app/library/actions/handlers";
import {
  DELETE_CANCELLED,
  DELETE_HIJACKED,
  checkSharedBeforeDelete,
  type LibraryBook,
  type LibraryGroup,
  type PreCheckAnswer,
} from "@/store/shelf";

const book = (id: string, groupId: string | null = null): LibraryBook => ({
  hash: `h-${id}`,
  bookId: id,
  title: id,
  format: "EPUB",
  groupId,
});

interface Setup {
  online?: boolean;
  shared?: string[];
  preCheckFails?: boolean;
  choice?: { confirmed: boolean; skip: boolean };
}

function run(setup: Setup) {
  const calls: string[] = [];
  const confirms: string[] = [];
  const shown: string[] = [];
  const service = {
    deleteBooksInBatch: () => Promise.resolve(),
    setBookGroup: (books: LibraryBook[], groupId: string | null) => {
      calls.push(`group:${books.map((b) => b.bookId).join(",")}->${groupId}`);
      return Promise.resolve();
    },
  } as unknown as ShelfService;
  const deps = {
    service: () => Promise.resolve(service),
    signedIn: () => true,
    library: () => [],
    removeBooks: (hashes: readonly string[]) => {
      calls.push(`remove:${hashes.join(",")}`);
      return Promise.resolve();
    },
    deleteGroups: (ids: readonly string[]) => {
      calls.push(`delete-groups:${ids.join(",")}`);
      return Promise.resolve(true);
    },
    emit: () => undefined,
    notify: {
      success: (key: string) => shown.push(`ok:${key}`),
      error: (key: string) => shown.push(`error:${key}`),
    },
    confirm: () => {
      confirms.push("caller");
      return Promise.resolve(true);
    },
    log: () => undefined,
    deleteCheck: (request: Parameters<ActionDeps["deleteCheck"]>[0]) =>
      checkSharedBeforeDelete(request, {
        online: () => setup.online ?? true,
        preCheck: (ids): Promise<PreCheckAnswer> => {
          calls.push(`pre-check:${ids.join(",")}`);
          if (setup.preCheckFails) return Promise.reject(new Error("down"));
          const shared = ids.filter((id) => setup.shared?.includes(id));
          return Promise.resolve({
            canDeleteAll: shared.length === 0,
            cannotDeleteReasons: [{ reason: "BOOK_SHARED", bookIds: shared }],
          });
        },
        confirm: (books, options) => {
          confirms.push(
            `shared:${books.map((b) => b.bookId).join(",")}:${options.multi}:${options.offerSkip}`,
          );
          return Promise.resolve(setup.choice ?? { confirmed: true, skip: false });
        },
        log: (text) => calls.push(text),
      }),
  } as unknown as ActionDeps;
  return { actions: createLibraryActions(deps), calls, confirms, shown };
}

describe("deleting with the shared-book check", () => {
  const shared = book("s");
  const plain = book("p");

  it.each<[string, Setup, (a: ReturnType<typeof createLibraryActions>) => Promise<void>, string[], string[]]>(
    [
      [
        "offline: nothing is checked",
        { online: false, shared: ["s"] },
        (a) => a.deleteBook(shared),
        ["caller"],
        ["remove:h-s"],
      ],
      [
        "a failed pre-check counts as no shared book",
        { preCheckFails: true },
        (a) => a.deleteBook(shared),
        ["caller"],
        ["pre-check:s", "[ERROR][分享删除] 获取已分享书籍失败", "remove:h-s"],
      ],
      [
        "one shared book: its confirmation replaces the caller's",
        { shared: ["s"] },
        (a) => a.deleteBook(shared),
        ["shared:s:false:false"],
        ["pre-check:s", "remove:h-s"],
      ],
      [
        "several with skip: only the others go",
        { shared: ["s"], choice: { confirmed: true, skip: true } },
        (a) => a.deleteItems([shared, plain]),
        ["shared:s:true:true"],
        ["pre-check:s,p", "remove:h-p"],
      ],
      [
        "cancelled: nothing goes",
        { shared: ["s"], choice: { confirmed: false, skip: false } },
        (a) => a.deleteItems([shared, plain]),
        ["shared:s:true:true"],
        ["pre-check:s,p"],
      ],
    ],
  )("%s", async (_, setup, act, confirms, calls) => {
    const flow = run(setup);
    await act(flow.actions);
    expect(flow.confirms).toEqual(confirms);
    expect(flow.calls).toEqual(calls);
    expect(flow.shown.some((text) => text.startsWith("error:"))).toBe(false);
  });

  it("a category with skip keeps the shared book, outside any category", async () => {
    const inside = [book("s", "G"), book("p", "G")];
    const group: LibraryGroup = { type: "group", groupId: "G", name: "G", title: "G", books: inside };
    const flow = run({ shared: ["s"], choice: { confirmed: true, skip: true } });
    await flow.actions.deleteItems([group]);
    expect(flow.confirms).toEqual(["shared:s:true:true"]);
    expect(flow.calls).toEqual(["pre-check:s,p", "group:s,p->null", "remove:h-p", "delete-groups:G"]);
  });

  it("ends the flow with the two texts, byte for byte", () => {
    expect([DELETE_HIJACKED, DELETE_CANCELLED]).toEqual([
      "Find shared books\uff0cthe delete action has been hijacked",
      "Find shared books\uff0cthe delete action has been cancelled",
    ]);
  });
});
