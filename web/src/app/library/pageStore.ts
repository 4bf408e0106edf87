// The store pieces the library page uses, in one place.
import {
  currentDatabaseName,
  getAppService,
  groupStore,
  libraryStore,
  localFacade,
  settingsStore,
} from "@/store";
import { setBookRemoteCover } from "@/store/library";
import type { LibraryBook } from "@/store/shelf";

export { getAppService, groupStore, libraryStore, localFacade, settingsStore };

export function setBookRemoteCoverOf(book: LibraryBook): Promise<void> {
  return setBookRemoteCover(currentDatabaseName(), book);
}
