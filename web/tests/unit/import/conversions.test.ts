import "../../support/nodeBlob";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { putRecord, refreshProjection, type BookRecord } from "@/store";
import { followConversions, importStore, installPageImport, type ImportEntry } from "@/store/import";

const waitingBook = (bookId: string): BookRecord => ({
  bookId,
  hash: `hash-${bookId}`,
  title: `${bookId}.docx`,
  format: "DOCX",
  needTransform: true,
  status: 2,
});

function seedWaiting(...ids: string[]) {
  importStore.setState({
    importingNeedTransBooks: ids.map(waitingBook),
    importingBooks: ids.map((id): ImportEntry => ({
      createdAt: 0,
      name: `${id}.docx`,
      size: 1,
      uid: `uid-${id}`,
      importProgress: 80,
      importStatus: "in_progress",
      hash: `hash-${id}`,
      originFileObj: new File(["x"], `${id}.docx`),
      groupId: null,
      forceUpload: false,
      bookId: id,
      status: 2,
    })),
  });
}

const entryOf = (id: string) => importStore.getState().importingBooks.find((e) => e.bookId === id);
const waitingIds = () => importStore.getState().importingNeedTransBooks.map((b) => b.bookId);

beforeEach(() => importStore.getState().reset());
afterEach(() => localStorage.clear());

describe("books waiting for the service's conversion", () => {
  it("move on with each published library list", () => {
    seedWaiting("ready", "failed", "busy", "gone");
    followConversions([
      // A converted book is found by its hash when the service gave it another form.
      { hash: "hash-ready", title: "Ready", format: "EPUB", status: 1, needTransform: false },
      { ...waitingBook("failed"), status: 4 },
      { ...waitingBook("busy"), title: "Busy", status: 3 },
    ]);
    expect(entryOf("ready")).toBeUndefined();
    expect(entryOf("failed")).toMatchObject({ importStatus: "failed", importProgress: 80, status: 4 });
    expect(entryOf("busy")).toMatchObject({ importStatus: "in_progress", importProgress: 80, title: "Busy" });
    // A deleted book stops waiting; its entry is left for the user to see.
    expect(entryOf("gone")).toMatchObject({ importStatus: "in_progress" });
    expect(waitingIds()).toEqual(["busy"]);
  });

  it("follow the projection while the page's import is installed", async () => {
    const name = `conv-${Math.random().toString(36).slice(2)}`;
    localStorage.setItem("user", JSON.stringify({ userId: name }));
    await putRecord(name, "books", {
      id: "book:b1",
      value: { ...waitingBook("b1"), status: 1, format: "EPUB" },
      dirty: {},
      deleted: false,
    });
    const uninstall = installPageImport({
      t: (k) => k,
      brandFilter: (t) => t,
      interfaceLanguage: () => "en",
    });
    seedWaiting("b1", "b2");
    await putRecord(name, "books", { id: "book:b2", value: waitingBook("b2"), dirty: {}, deleted: false });
    await refreshProjection(name);
    expect(waitingIds()).toEqual(["b2"]);
    expect(entryOf("b1")).toBeUndefined();
    uninstall();
    seedWaiting("b1");
    await refreshProjection(name);
    expect(waitingIds()).toEqual(["b1"]);
  });
});
