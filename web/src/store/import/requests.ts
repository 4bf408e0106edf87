// Import requests of the frame's import provider: files opened with the application, dropped on
// its window or picked on the library page. A single file opened with the application that is
// already on the shelf opens without a second import.
import type { BookRecord } from "../types";
import { conversionFailed } from "./conversions";
import type { ImportEnvironment } from "./environment";
import { importEnvironment } from "./environment";
import { isSupportedName, supportedFormatsText } from "./formats";
import { importFiles, needsConversion, prepareFile, type ImportType } from "./importFiles";

export interface ImportRequestInput<F> {
  files: readonly F[];
  importType: string;
  groupId: string | undefined;
  isCurrent: () => boolean;
  load: (file: F) => Promise<File>;
}

export interface ImportRequestOutcome {
  openBookId?: string | null;
  openable?: Promise<boolean>;
}

/** The reader's key of a book: a derived copy by `hash`, else `bookId`, else `hash`. */
export const readerKeyOf = (book: BookRecord): string =>
  book.sourceBookId ? book.hash : (book.bookId ?? book.hash);

/** The live library book a file of this hash already is. */
export function shelvedBookOf(library: readonly BookRecord[], hash: string): BookRecord | undefined {
  return (
    library.find((b) => b.hash === hash && !b.deletedAt) ??
    library.find((b) => !b.sourceBookId && b.sourceFileMd5 === hash && !b.deletedAt)
  );
}

const IMPORT_TYPES: readonly string[] = ["select", "drag", "openWith", "text"];
const importTypeOf = (type: string): ImportType =>
  IMPORT_TYPES.includes(type) ? (type as ImportType) : "select";

function opening(book: BookRecord | undefined): ImportRequestOutcome | void {
  if (!book) return;
  const openable = !needsConversion(book) && !conversionFailed(book);
  return { openBookId: readerKeyOf(book), openable: Promise.resolve(openable) };
}

/** Carries out one request of the import provider. */
export async function runImportRequest<F extends { name: string }>(
  request: ImportRequestInput<F>,
  env: ImportEnvironment = importEnvironment(),
): Promise<ImportRequestOutcome | void> {
  const type = importTypeOf(request.importType);
  const groupId = request.groupId ?? null;
  const only = request.files.length === 1 ? request.files[0]! : null;
  if (type !== "openWith" || !only) {
    await importFiles(
      request.files,
      { importType: type, groupId, loadFile: request.load, isCurrent: request.isCurrent },
      env,
    );
    return;
  }
  if (!isSupportedName(only.name)) {
    env.notify("warning", env.t("library_import_unsupported", { format: supportedFormatsText() }));
    return;
  }
  const prepared = await prepareFile(env, only, request.load);
  if (!prepared || !request.isCurrent()) return;
  const { file, hash } = prepared;
  const service = await env.getAppService();
  const library = service ? await env.loadLibrary(service) : env.getLibrary();
  const shelved = shelvedBookOf(library, hash);
  if (shelved) return opening(shelved);
  const result = await importFiles(
    [file],
    {
      importType: "openWith",
      groupId,
      isCurrent: request.isCurrent,
      knownHash: (f) => (f === file ? hash : undefined),
    },
    env,
  );
  return opening(result.books[0]);
}
