import { beforeEach, describe, expect, it } from "vitest";
import {
  PENDING_KEY,
  SHOWN_KEY,
  addPendingNotice,
  clearNotices,
  markNoticeShown,
  takePendingNotice,
} from "@/app/library/actions/pdfNotices";
import type { LibraryBook } from "@/store/shelf";

const book = (fields: Partial<LibraryBook> = {}): LibraryBook => ({
  hash: "h",
  bookId: "b",
  title: "t",
  format: "PDF",
  createdAt: 5,
  uploadedAt: 7,
  ...fields,
});
const cache = () =>
  JSON.parse(localStorage.getItem("defaultLocalCache") ?? "{}") as Record<string, Record<string, unknown>>;

describe("converted-PDF notices", () => {
  beforeEach(() => localStorage.clear());

  it("keeps a pending notice by key with the book's identifying text, taken back only while it matches", () => {
    addPendingNotice(book());
    expect(cache()[PENDING_KEY]).toEqual({ b: "b|h|5|7" });
    expect(takePendingNotice(book({ uploadedAt: 8 }))).toBe(false);
    expect(takePendingNotice(book())).toBe(true);
    expect(cache()[PENDING_KEY]).toEqual({});
    expect(cache()[SHOWN_KEY]).toEqual({ b: true, h: true });
    addPendingNotice(book());
    expect(cache()[PENDING_KEY]).toEqual({});
  });

  it("a book marked shown gets no pending notice", () => {
    markNoticeShown(book());
    expect(cache()[SHOWN_KEY]).toEqual({ b: true, h: true });
    addPendingNotice(book());
    expect(cache()[PENDING_KEY]).toBeUndefined();
  });

  it("deletion removes both kinds of entries of the deleted books", () => {
    addPendingNotice(book({ bookId: "x", hash: "hx" }));
    takePendingNotice(book());
    clearNotices([book(), book({ bookId: "x", hash: "hx" })]);
    expect(cache()[PENDING_KEY]).toEqual({});
    expect(cache()[SHOWN_KEY]).toEqual({});
  });
});
