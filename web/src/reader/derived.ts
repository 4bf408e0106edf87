// Handing the reading back to a source book when its derived copy (a converted version) failed.
import { logger } from "@/log";
import { readerFacade, type ReaderLibraryEntry } from "./facade";
import { restoredSourceRecord } from "./lookup";
import { errorMessageOf } from "./openErrors";

export async function restoreSourceReadingState(derived: ReaderLibraryEntry): Promise<void> {
  try {
    const facade = readerFacade();
    const library = facade.library.get();
    const restored = restoredSourceRecord(library, derived);
    if (!restored) return;
    facade.library.set(library.map((b) => (b.hash === restored.hash && !b.sourceBookId ? restored : b)));
    await (await facade.appService()).saveLibraryBooks([restored]);
  } catch (error) {
    logger.warn("reader.source_restore.failed", { error: errorMessageOf(error) });
  }
}
