import "../../support/nodeBlob";
import { afterEach, describe, expect, it } from "vitest";
import { getRecord, putRecord, type BookRecord, type CheckpointRecord, type EntityRecord } from "@/store";
import { importStore, protectImport } from "@/store/import";
import { mergeShelf } from "@/store/sync/merge";

const freshName = () => `protect-${Math.random().toString(36).slice(2)}`;

const shelved = (bookId: string, extra: Record<string, unknown> = {}): EntityRecord => ({
  id: `k-${bookId}`,
  value: { bookId, hash: `h-${bookId}`, title: `Local ${bookId}`, format: "EPUB", synced: true, ...extra },
  dirty: {},
  deleted: false,
});

const waiting = (bookId: string): BookRecord => ({
  bookId,
  hash: `h-${bookId}`,
  title: `${bookId}.docx`,
  format: "DOCX",
  status: 2,
});

const stored = (name: string) =>
  getRecord<CheckpointRecord>(name, "checkpoints", "protection").then((record) => record?.value);
const book = (name: string, bookId: string) =>
  getRecord<EntityRecord>(name, "books", `k-${bookId}`).then((record) => record?.value);

afterEach(() => importStore.getState().reset());

describe("the import's protection", () => {
  it("holds a pull landing during an import back for the batch's books until the batch ends", async () => {
    const name = freshName();
    for (const id of ["batch", "converting", "other"]) await putRecord(name, "books", shelved(id));
    const stop = protectImport(name);
    importStore.setState({
      importingBatchHashes: ["h-batch", "h-converting"],
      importingNeedTransBooks: [waiting("converting")],
    });
    await expect
      .poll(() => stored(name))
      .toEqual({ hashes: ["h-batch", "h-converting"], converting: ["converting"] });

    await mergeShelf(
      name,
      [
        { bookId: "batch", title: "Remote batch", status: 1 },
        // The service's word on a conversion passes; its deletion waits like the rest of the batch.
        { bookId: "converting", title: "Converted", status: 1 },
        { bookId: "other", title: "Remote other", status: 1 },
      ],
      "10",
      false,
    );
    expect((await book(name, "batch"))?.title).toBe("Local batch");
    expect((await book(name, "converting"))?.title).toBe("Converted");
    expect((await book(name, "other"))?.title).toBe("Remote other");

    await mergeShelf(name, [{ bookId: "converting", status: 0 }], "11", false);
    expect(await getRecord<EntityRecord>(name, "books", "k-converting")).toMatchObject({ deleted: false });

    importStore.getState().reset();
    await expect.poll(() => stored(name)).toEqual({ hashes: [], converting: [] });
    await mergeShelf(name, [], "12", false);
    expect((await book(name, "batch"))?.title).toBe("Remote batch");
    expect(await getRecord<EntityRecord>(name, "books", "k-converting")).toMatchObject({ deleted: true });
    stop();
  });

  it("writes nothing once ended, not even a change made just before the end", async () => {
    const name = freshName();
    const stop = protectImport(name);
    await expect.poll(() => stored(name)).toEqual({ hashes: [], converting: [] });
    importStore.setState({ importingBatchHashes: ["h-late"] });
    stop();
    importStore.setState({ importingBatchHashes: ["h-later"] });
    // A later transaction on the same store commits after any write the subscription began.
    await putRecord(name, "checkpoints", { id: "probe", value: 1 });
    expect(await stored(name)).toEqual({ hashes: [], converting: [] });
  });
});
