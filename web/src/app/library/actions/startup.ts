// The start of the library page: settings, groups, then the library list; a guest's books without
// a service id get one. An identity change makes the caller start over.
import { logger } from "@/log";
import { groupStore, isIdentityChanged, libraryStore, settingsStore, type WebAppService } from "@/store";
import type { LibraryEntry } from "@/store/library";

export const GROUP_LIST_FAILED = "[书架] 请求分组列表失败";
export const START_FAILED = "[书架] 初始化失败";

export type StartOutcome = "loaded" | "identityChanged" | "failed";

export async function startLibrary(service: WebAppService, isCurrent: () => boolean): Promise<StartOutcome> {
  try {
    settingsStore.getState().setSettings(await service.loadSettings());
    try {
      await groupStore.getState().init(service);
    } catch (error) {
      if (isIdentityChanged(error)) throw error;
      logger.warn(GROUP_LIST_FAILED, { error: String(error) });
    }
    let library = (await service.loadLibraryBooks()) as LibraryEntry[];
    if (service.database === "AppFileSystem" && library.some((book) => !book.bookId)) {
      const missing = library
        .filter((book) => !book.bookId)
        .map((book) => ({ ...book, bookId: crypto.randomUUID() }));
      const byHash = new Map(missing.map((book) => [book.localId, book]));
      library = library.map((book) => byHash.get(book.localId) ?? book);
      await service.saveLibraryBooks(missing);
    }
    if (!isCurrent()) return "identityChanged";
    libraryStore.getState().setLibrary(library);
    return "loaded";
  } catch (error) {
    if (isIdentityChanged(error)) return "identityChanged";
    logger.error(START_FAILED, { error: String(error) });
    return "failed";
  }
}

export const SEARCH_DETAIL_KEY = "palvex-search-detail";

/** Stores the online book detail asked for by the address; only ever as text. */
export function storeSearchDetail(params: URLSearchParams): boolean {
  const title = params.get("title");
  const author = params.get("author");
  if (!title || !author) return false;
  const text = (name: string) => String(params.get(name) ?? "");
  sessionStorage.setItem(
    SEARCH_DETAIL_KEY,
    JSON.stringify({ title, author, description: text("desc"), recommendedWords: text("recommend") }),
  );
  return true;
}
