// The page-wide search and pre-search of the running page, over the service's streams; the
// detail page reads the same pre-search.
import { lookupCover } from "./api";
import { createPreSearch } from "./preSearch";
import { createSearchStore } from "./searchStore";
import { openSearchStream } from "./streams";

const timers = {
  setTimer: (run: () => void, ms: number) => setTimeout(run, ms),
  clearTimer: (timer: unknown) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

export const preSearch = createPreSearch({ openStream: openSearchStream, ...timers });

export const searchController = createSearchStore({
  openStream: openSearchStream,
  lookupCover,
  preSearch,
  ...timers,
});
