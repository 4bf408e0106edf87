// A failed import says why, on its tile and in a toast: unsupported format, damaged file or an
// encrypted book; the engine's warnings (a combined Kindle file falling back to MOBI 6) reach the
// page log.
import "../../support/nodeBlob";
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ImportTile } from "@/app/library/components/Tiles";
import { KF8_FALLBACK } from "@/engine/mobi";
import { setLogSink, type LogEntry } from "@/log";
import { BookDocumentLoader, importFiles, importStore } from "@/store/import";
import type { ImportEntry } from "@/store/shelf";
import { asFile, buildEpub, paragraphs } from "../../support/epub";
import { markedEncrypted } from "../../support/kindlegen";
import { bytesOf, combinedFile, kf8File, palmDatabase } from "../../support/mobiWriter";
import { fakeWorld } from "./support";

const kf8 = () =>
  kf8File({
    sections: [
      {
        head: `<html xmlns="http://www.w3.org/1999/xhtml"><head></head><body>`,
        fragments: ["<p>x</p>"],
        tail: "</body></html>",
      },
    ],
  });

beforeEach(() => importStore.getState().reset());
afterEach(() => {
  cleanup();
  setLogSink(null);
});

describe("import failure reasons", () => {
  it.each<[string, () => Promise<Uint8Array> | Uint8Array, string, string]>([
    [
      "page.mobi",
      () => bytesOf("<html><body>not a book</body></html>"),
      "unsupported",
      "library_import_unsupported_format",
    ],
    [
      "broken.mobi",
      () => palmDatabase([bytesOf("no MOBI header here")]),
      "damaged",
      "library_book_corrupted",
    ],
    [
      "cut.epub",
      async () =>
        (await buildEpub({ chapters: [{ id: "c1", title: "One", body: paragraphs(40) }] })).slice(0, 900),
      "damaged",
      "library_book_corrupted",
    ],
    ["locked.azw3", () => markedEncrypted(kf8()), "protected", "library_import_unsupported_format"],
  ])("%s fails as %s with its text on the tile and in a toast", async (name, make, reason, text) => {
    const world = fakeWorld();
    const result = await importFiles([asFile(await make(), name)], { importType: "select" }, world.env);
    expect(result.results).toEqual(["failed"]);
    expect(importStore.getState().importingBooks.map((e) => [e.importStatus, e.failureReason])).toEqual([
      ["failed", reason],
    ]);
    expect(
      world.notices.filter(([kind]) => kind === "error").map(([, t]) => t.replace(/ \{.*$/, "")),
    ).toEqual([reason === "unsupported" ? text : `${name}: ${text}`]);
  });

  it("shows the reason under the failure on the tile", () => {
    const entry: ImportEntry = {
      uid: "u1",
      name: "broken.mobi",
      createdAt: 0,
      importProgress: 0,
      importStatus: "failed",
      failureReason: "damaged",
    };
    render(<ImportTile entry={entry} width={160} onDelete={() => {}} />);
    expect(screen.getByText("Import failed")).toBeTruthy();
    expect(screen.getByText("This book is corrupted and cannot be opened.")).toBeTruthy();
  });

  it("logs a combined file's fallback to MOBI 6 in the page log", async () => {
    const entries: LogEntry[] = [];
    setLogSink((entry) => entries.push(entry));
    const bytes = combinedFile("<html><body><p>Six</p></body></html>", {
      sections: [{ head: "<html><body>", fragments: ["<p>8</p>"], tail: "</body></html>" }],
    });
    // The KF8 part's skeleton index loses its magic.
    const text = new TextDecoder("latin1").decode(bytes);
    const damaged = new Uint8Array(bytes);
    damaged.set(bytesOf("XXXX"), text.indexOf("INDX", text.indexOf("FDST")));
    const { format } = await new BookDocumentLoader(asFile(damaged, "book.mobi")).open();
    expect(format).toBe("MOBI");
    expect(entries.filter((e) => e.event === "engine.warning").map((e) => e.metadata?.message)).toEqual([
      KF8_FALLBACK,
    ]);
  });
});
