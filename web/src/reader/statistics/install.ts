// Fills the reader's reading-time slot: one tracker per open book, fed by activity on the page and
// on every section document (frame input never reaches the page's document), the book's progress
// and the window coming online.
import type { View } from "@/engine";
import { eventBus } from "@/services/eventBus";
import type { JsonObject } from "@/store";
import { READER_EVENTS } from "../events";
import { readerFacade } from "../facade";
import { fillReaderSlots } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import { updateGuestStatistics } from "./guestStatistics";
import { ACTIVITY_EVENTS, ReadingTimeTracker, statisticsApi, type StatisticsConfig } from "./readingTime";

function trackerFor(bookKey: string): ReadingTimeTracker {
  const facade = readerFacade();
  // The book's data goes when it closes; the interval flushed then, and the answer to its
  // request, are written through the last config and record this tracker saw.
  let lastConfig: JsonObject | null = null;
  let lastBook: { sourceBookId?: string; bookId?: string } | null = null;
  const current = () => {
    const data = facade.bookData.get(bookKey);
    if (data?.config) lastConfig = data.config;
    if (data?.book) lastBook = data.book;
    return data;
  };
  return new ReadingTimeTracker({
    now: () => Date.now(),
    isGuest: () => facade.currentAccount() === null,
    isOnline: () => navigator.onLine !== false,
    bookId: () => {
      current();
      return lastBook?.sourceBookId || lastBook?.bookId || null;
    },
    config: () => {
      current();
      return lastConfig as StatisticsConfig | null;
    },
    saveConfig: async (patch) => {
      const data = current();
      const settings = facade.settings.get();
      if (!lastConfig || !settings) return;
      const fields = patch as JsonObject;
      const config = { ...lastConfig, ...fields };
      if (data?.config) facade.bookData.setConfig(bookKey, fields);
      lastConfig = config;
      await facade.bookData.saveConfig(bookKey, config, settings);
    },
    api: statisticsApi(),
    updateGuest: (change) => updateGuestStatistics(change),
  });
}

export function startReadingTimeTracker(bookKey: string): () => void {
  const tracker = trackerFor(bookKey);
  const onActivity = () => tracker.activity();
  const listened = new Set<EventTarget>();
  const listen = (target: EventTarget) => {
    if (listened.has(target)) return;
    listened.add(target);
    for (const name of ACTIVITY_EVENTS) target.addEventListener(name, onActivity, { passive: true });
  };
  listen(document);

  const onLoad = (event: Event) => {
    const doc = (event as CustomEvent<{ doc?: Document }>).detail?.doc;
    if (doc) listen(doc);
  };
  let view: View | null = null;
  const attach = (next: View | null) => {
    if (!next || next === view) return;
    view?.removeEventListener("load", onLoad);
    view = next;
    view.addEventListener("load", onLoad);
    for (const { doc } of view.renderer?.getContents() ?? []) if (doc) listen(doc);
  };
  attach(useReaderStore.getState().viewStates[bookKey]?.view ?? null);
  const unsubscribe = useReaderStore.subscribe((state) => attach(state.viewStates[bookKey]?.view ?? null));

  const onProgress = (event: CustomEvent<{ bookKey?: string; detail?: { fraction?: number } }>) => {
    const fraction = event.detail?.detail?.fraction;
    if (event.detail?.bookKey === bookKey && typeof fraction === "number") tracker.progress(fraction);
  };
  const onOnline = () => tracker.resend();
  eventBus.on(READER_EVENTS.progressChange, onProgress);
  window.addEventListener("online", onOnline);
  tracker.open();

  return () => {
    tracker.close();
    unsubscribe();
    view?.removeEventListener("load", onLoad);
    eventBus.off(READER_EVENTS.progressChange, onProgress);
    window.removeEventListener("online", onOnline);
    for (const target of listened)
      for (const name of ACTIVITY_EVENTS) target.removeEventListener(name, onActivity);
  };
}

fillReaderSlots({ startReadingTimeTracker });
