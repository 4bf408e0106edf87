// The reader route's start: the settings into the settings store and the library loaded, unless the
// library in memory already holds the book to open.
import { logger } from "@/log";
import { readerFacade, type ReaderSettings } from "./facade";
import { errorMessageOf } from "./openErrors";
import { useSidebarStore } from "./stores/sidebarStore";

let running: { attempt: number; promise: Promise<ReaderSettings> } | null = null;

/** The route start; one run per attempt, shared by every caller of that attempt. */
export function startReader(attempt: number, key: string | null): Promise<ReaderSettings> {
  if (running?.attempt === attempt) return running.promise;
  const promise = (async () => {
    let stage = "service";
    try {
      logger.info("reader.bootstrap.started");
      const facade = readerFacade();
      const service = await facade.appService();
      logger.info("reader.bootstrap.settings");
      stage = "settings";
      const settings = await service.loadSettings();
      facade.settings.load(settings);
      // The side bar's width, as the last drag left it.
      const width = settings.globalReadSettings?.sideBarWidth;
      if (typeof width === "string" && width) useSidebarStore.getState().setSideBarWidth(width);
      const library = facade.library.get();
      const reuse = library.length > 0 && (!key || library.some((b) => b.hash === key || b.bookId === key));
      logger.info("reader.bootstrap.library", { reuse });
      if (!reuse) {
        stage = "library";
        facade.library.set(await service.loadLibraryBooks());
      }
      logger.info("reader.bootstrap.ready");
      return settings;
    } catch (error) {
      logger.error("reader.bootstrap.failed", { stage, error: errorMessageOf(error) });
      throw error;
    }
  })();
  running = { attempt, promise };
  return promise;
}
