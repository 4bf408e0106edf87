// The chat panel's deep-analysis switch bound to the open book, the service, the transfer queue
// and the panel's lines and tips. The choice is remembered ("aiRag"), so reopening the panel turns
// it on again; the ready tip shows once ever ("ragTipsShowed").
import { useEffect, useMemo, useState } from "react";
import { apiBase, httpClient, type Envelope } from "@/services";
import {
  currentDatabaseName,
  enqueueTransfer,
  libraryStore,
  localFacade,
  waitForTransfer,
  type BookRecord,
} from "@/store";
import { readerFacade } from "@/reader/facade";
import { DeepSwitch, deepApi, waitFor, type DeepState } from "./deepSwitch";

export const RAG_CHOICE_KEY = "aiRag";
export const RAG_TIP_KEY = "ragTipsShowed";
const CONVERTED_TYPES = new Set(["azw3", "mobi"]);

/** Deep analysis is offered for books without a service id, or whose id holds a "-". */
export function offersDeepAnalysis(bookId: string | undefined | null): boolean {
  return !bookId || bookId.includes("-");
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** Puts the book on the service (its entry, then its file) unless it is there; its service id. */
async function ensureOnService(opened: BookRecord, raise: (progress: number) => void): Promise<string> {
  // The shelf's record is newer than the one the reader opened with (an upload may have ended since).
  const book = libraryStore.getState().library.find((entry) => entry.hash === opened.hash) ?? opened;
  if (book.bookId && book.uploadedAt) return book.bookId;
  const database = currentDatabaseName();
  if (book.bookId && !book.synced)
    await localFacade.addBooksMetadata([
      {
        bookId: book.bookId,
        sourceFileMd5: book.hash,
        title: book.title,
        author: book.author,
        groupId: book.groupId,
      },
    ]);
  raise(5);
  const taskId = await enqueueTransfer(database, book, "file.upload");
  raise(10);
  await waitForTransfer(database, taskId, ({ progress, total }) => {
    if (total > 0 && progress >= 0) raise(10 + Math.round((40 * progress) / total));
  });
  const stored = libraryStore.getState().library.find((entry) => entry.hash === book.hash);
  const bookId = stored?.bookId ?? book.bookId;
  if (!bookId) throw new Error("The book has no service id after its upload");
  return bookId;
}

async function hasConvertedFile(bookId: string): Promise<boolean> {
  const answer = await httpClient.get<Envelope<{ bookFile?: unknown }>>(
    `${apiBase}/bookshelves/books/${encodeURIComponent(bookId)}`,
    { skipGlobalBusinessError: true },
  );
  if (answer?.code !== 0 && answer?.code !== "0") throw new Error("The book's detail is not available");
  return Boolean(answer.data?.bookFile);
}

export interface DeepSwitchView {
  state: DeepState;
  ready: boolean;
  offered: boolean;
  toggle: (on: boolean) => void;
}

export interface DeepLines {
  analyzing: () => void;
  ready: (firstTime: boolean) => void;
  failed: () => void;
}

export function useDeepSwitch(bookKey: string, shown: boolean, lines: DeepLines): DeepSwitchView {
  const [state, setState] = useState<DeepState>({
    enabled: false,
    status: null,
    progress: 0,
    building: false,
  });
  const book = readerFacade().bookData.get(bookKey)?.book ?? null;
  const switcher = useMemo(
    () =>
      new DeepSwitch({
        api: deepApi(),
        ensureOnService: (raise) => {
          const current = readerFacade().bookData.get(bookKey)?.book;
          return current ? ensureOnService(current, raise) : Promise.reject(new Error("No open book"));
        },
        needsConvertedFile: CONVERTED_TYPES.has(
          String(book?.sourceFileType ?? book?.format ?? "").toLowerCase(),
        ),
        hasConvertedFile,
        wait: waitFor,
        random: Math.random,
        remember: (on) => storage()?.setItem(RAG_CHOICE_KEY, String(on)),
        firstReady: () => {
          if (storage()?.getItem(RAG_TIP_KEY) === "1") return false;
          storage()?.setItem(RAG_TIP_KEY, "1");
          return true;
        },
        onChange: setState,
        onAnalyzing: () => lines.analyzing(),
        onReady: (first) => lines.ready(first),
        onFailed: () => lines.failed(),
      }),
    // The lines are read when called; the switch lives as long as the panel serves the book.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [bookKey],
  );
  useEffect(() => {
    if (!shown) return;
    if (storage()?.getItem(RAG_CHOICE_KEY) === "true") void switcher.turnOn();
    return () => switcher.close();
  }, [shown, switcher]);
  return {
    state,
    ready: state.enabled && state.status === 2,
    offered: offersDeepAnalysis(book?.bookId),
    toggle: (on) => (on ? void switcher.turnOn() : switcher.turnOff()),
  };
}
