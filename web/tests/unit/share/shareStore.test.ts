import { beforeEach, describe, expect, it } from "vitest";
import { agreeToDisclaimer, closeShare, openShare, useShareStore } from "@/app/share/shareStore";
import { readLocalCache } from "@/frame/localCache";
import type { LibraryBook } from "@/store/shelf";

const books: LibraryBook[] = [{ hash: "h", bookId: "b", title: "t", format: "EPUB" }];

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("user", JSON.stringify({ userId: 7 }));
  closeShare();
});

describe("the share entry", () => {
  it.each<[string, boolean, "disclaimer" | "panel", boolean]>([
    ["asks first, and remembers the choice not to ask again", true, "disclaimer", true],
    ["asks first, and asks again next time", false, "disclaimer", false],
  ])("%s", (_, dontRemind, first, remembered) => {
    openShare(books);
    expect(useShareStore.getState().stage).toBe(first);
    agreeToDisclaimer(dontRemind);
    expect(useShareStore.getState()).toMatchObject({ stage: "panel", books });
    expect(readLocalCache("userLocalCache.7").noShareDutyTip === true).toBe(remembered);
    closeShare();
    openShare(books);
    expect(useShareStore.getState().stage).toBe(remembered ? "panel" : "disclaimer");
  });

  it("gives every opening its own session and ignores an empty selection", () => {
    openShare(books);
    const first = useShareStore.getState().session;
    openShare([]);
    expect(useShareStore.getState().session).toBe(first);
    openShare(books);
    expect(useShareStore.getState().session).toBe(first + 1);
  });
});
