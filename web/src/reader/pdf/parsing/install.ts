// Page parsing bound to the running application: the service's parse calls and the book's event
// stream, the reader's view and position, the page bus, and the window's closing (the window's
// "pagehide" and "beforeunload", and the shell's shutdown, which quits without "pagehide").
import { registerShutdownHook } from "@/bridge";
import { logger } from "@/log";
import {
  apiBase,
  authenticatedFetch,
  eventBus,
  httpClient,
  PlatformEventSource,
  type Envelope,
} from "@/services";
import { SSE_HEARTBEAT_TIMEOUT_MS } from "@/services/eventSource";
import { i18n } from "@/frame/i18n";
import {
  currentDatabaseName,
  enqueueTransfer,
  getRecord,
  localBookId,
  localFacade,
  waitForTransfer,
  type EntityRecord,
} from "@/store";
import { READER_EVENTS } from "../../events";
import { readerFacade, type ReaderLibraryEntry } from "../../facade";
import { fillReaderSlots, isTtsSpeaking, readerSlots } from "../../slots";
import { useReaderStore } from "../../stores/readerStore";
import {
  BOOK_METADATA_FAILED,
  connectPdfParsing,
  readingPageOf,
  type ParagraphBook,
  type ParseService,
  type ParsingMessage,
} from "./connect";
import type { PageWindow } from "./windows";

const PARSES = `${apiBase}/reading/pdf-parses`;
const JSON_TYPE = "application/json;charset=UTF-8";

const isEnvelope = (value: unknown): value is Envelope =>
  typeof value === "object" && value !== null && "code" in value;

/** A business error answer is what the session reads the failure from; others stay failures. */
const answerOf = (call: Promise<unknown>): Promise<unknown> =>
  call.catch((error: unknown) => {
    if (isEnvelope(error)) return error;
    throw error;
  });

const jsonOrText = (text: string): unknown => {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
};

export function parseService(bookId: string): ParseService {
  return {
    create: (window: PageWindow, requestId: string) =>
      answerOf(
        httpClient.post(
          PARSES,
          { bookId, pageRange: window, requestId, popoEnable: true },
          { skipGlobalBusinessError: true, silent: true },
        ),
      ),
    status: (taskId: string, window: PageWindow) =>
      answerOf(
        httpClient.get(`${PARSES}/${encodeURIComponent(taskId)}`, {
          params: { startPage: window.startPage, endPage: window.endPage },
          skipGlobalBusinessError: true,
          silent: true,
        }),
      ),
    cancel: (taskId: string, { keepalive }: { keepalive: boolean }) => {
      const url = `${PARSES}/${encodeURIComponent(taskId)}/cancel`;
      const sent = keepalive
        ? authenticatedFetch(url, {
            method: "POST",
            body: "{}",
            headers: { "Content-Type": JSON_TYPE },
            credentials: "same-origin",
            keepalive: true,
          })
        : httpClient.post(url, {}, { skipGlobalBusinessError: true, silent: true });
      void sent.catch((error: unknown) => logger.warn("pdf.parse.cancel_failed", { error: String(error) }));
    },
    openEvents: ({ onData, onError }) =>
      new Promise((resolve, reject) => {
        let open = false;
        const source = new PlatformEventSource(`${PARSES}/events/${encodeURIComponent(bookId)}`, {
          headers: { "x-app-name": "quorvelai" },
          heartbeatTimeout: SSE_HEARTBEAT_TIMEOUT_MS,
          onEvent: (event) => {
            if (event.type === "open") {
              open = true;
              resolve(() => source.close());
            } else if (event.type === "error") {
              if (open) onError();
              else reject(new Error("event stream failed"));
            } else if (event instanceof MessageEvent) onData(jsonOrText(String(event.data ?? "")));
          },
        });
      }),
  };
}

type ParsingView = {
  book?: Partial<ParagraphBook> & { sections?: unknown[] };
  lastLocation?: { section?: { current?: unknown } } | null;
};

const isParagraphBook = (book: ParsingView["book"]): book is ParagraphBook & { sections?: unknown[] } =>
  typeof book?.setPdfParagraphPages === "function" &&
  typeof book.setPdfParagraphContinuations === "function" &&
  typeof book.setPdfParagraphPageRequester === "function" &&
  typeof book.setPdfParagraphClickHandler === "function" &&
  typeof book.hasPdfParagraphPage === "function";

const showMessage = (message: ParsingMessage) => {
  const detail =
    message.type === "destroy"
      ? { msgType: "destroy", content: "", key: message.key }
      : {
          msgType: message.type,
          content: i18n.t(message.text, message.params),
          key: message.key,
          duration: message.duration,
        };
  void eventBus.dispatch(READER_EVENTS.globalMessage, detail).catch(() => undefined);
};

/** Read-aloud's loading state, as its feature lends it (never loading without it). */
const readAloudLoading = () => ({
  loading: () => readerSlots().ttsLoading?.get() ?? false,
  setLoading: (loading: boolean) => readerSlots().ttsLoading?.set(loading),
  onLoadingChange: (listener: (loading: boolean) => void) =>
    readerSlots().ttsLoading?.subscribe(listener) ?? (() => undefined),
});

/** The uploaded file's members as the transfer stored them on the book. */
const UPLOAD_MEMBERS = ["fileId", "uploadedAt", "sourceFileType", "status", "groupId"] as const;

/** Starts parsing once the book's view is open; returns the stop (leaving the book). */
export function startPdfParsing(bookKey: string): () => void {
  const facade = readerFacade();
  const record = facade.bookData.get(bookKey)?.book;
  if (String(record?.format ?? "").toUpperCase() !== "PDF") return () => undefined;
  let stop: (() => void) | null = null;
  let ended = false;

  const attach = (view: ParsingView | null) => {
    if (stop || ended || !view || !isParagraphBook(view.book)) return;
    const book = view.book;
    const bookId = facade.bookData.get(bookKey)?.book?.bookId;
    if (!bookId) return;
    const pageCount = () => book.sections?.length;
    const connection = connectPdfParsing({
      bookKey,
      book,
      pageCount,
      readingPage: () => {
        const data = facade.bookData.get(bookKey);
        return readingPageOf({
          viewSection: view.lastLocation?.section?.current,
          progressSection: useReaderStore.getState().viewStates[bookKey]?.progress?.section?.current,
          fraction: data?.config?.fraction ?? data?.book?.fraction,
          pageCount: pageCount(),
        });
      },
      isGuest: () => facade.currentAccount() === null,
      account: () => facade.currentAccount(),
      title: () => String(facade.bookData.get(bookKey)?.book?.title ?? ""),
      registerBook: async () => {
        const record = facade.bookData.get(bookKey)?.book;
        if (!record) throw new Error(BOOK_METADATA_FAILED);
        const answer = await localFacade.addBooksMetadata([
          {
            bookId,
            sourceFileMd5: record.hash,
            title: record.title,
            author: record.author ?? "",
            groupId: record.groupId ?? null,
          },
        ]);
        if (Number(answer.code) !== 0) throw new Error(BOOK_METADATA_FAILED);
      },
      uploadFile: async () => {
        const record = facade.bookData.get(bookKey)?.book;
        if (!record) throw new Error("The book is not open");
        const name = currentDatabaseName();
        const done = await waitForTransfer(name, await enqueueTransfer(name, record, "file.upload"));
        return { fileId: typeof done.fileId === "string" ? done.fileId : undefined };
      },
      recordUpload: async ({ fileId }) => {
        const data = facade.bookData.get(bookKey);
        const record = data?.book;
        if (!data || !record) return;
        // The transfer wrote its outcome on the stored book; what it lacks comes from the upload.
        const stored = (
          await getRecord<EntityRecord>(currentDatabaseName(), "books", localBookId(record)).catch(
            () => undefined,
          )
        )?.value;
        const patch: Partial<ReaderLibraryEntry> = {
          fileId,
          uploadedAt: facade.serviceNow(),
          sourceFileType: record.sourceFileType ?? "pdf",
          groupId: record.groupId,
        };
        for (const member of UPLOAD_MEMBERS)
          if (stored?.[member] !== undefined && stored[member] !== null)
            Object.assign(patch, { [member]: stored[member] });
        facade.bookData.set(bookKey, { ...data, book: { ...record, ...patch } });
        const library = facade.library
          .get()
          .map((entry) =>
            entry.hash === record.hash && !entry.sourceBookId === !record.sourceBookId
              ? { ...entry, ...patch }
              : entry,
          );
        facade.library.set(library);
        await (await facade.appService()).saveLibraryBooks(library);
      },
      briefInfo: async () => {
        const answer = await answerOf(
          httpClient.get<Envelope<{ bookId?: unknown; deletedFile?: unknown }[]>>(
            `${apiBase}/bookshelves/books/brief?bookIds=${encodeURIComponent(bookId)}`,
            { silent: true },
          ),
        );
        const envelope = isEnvelope(answer) ? (answer as Envelope<unknown>) : { code: "" };
        const entries = Array.isArray(envelope.data) ? (envelope.data as Record<string, unknown>[]) : [];
        const entry = entries.find((item) => item?.bookId === bookId);
        return { code: String(envelope.code), present: !!entry && !entry.deletedFile };
      },
      service: parseService(bookId),
      on: (type, listener) => {
        const handler = (event: CustomEvent<Record<string, unknown>>) => {
          const detail = event.detail;
          return detail && typeof detail === "object" ? listener(detail) : undefined;
        };
        eventBus.on(type, handler);
        return () => eventBus.off(type, handler);
      },
      emit: (type, detail) => void eventBus.dispatch(type, detail).catch(() => undefined),
      message: showMessage,
      isSpeaking: () => isTtsSpeaking(bookKey),
      readAloud: readAloudLoading(),
      onWindowClose: (listener) => {
        window.addEventListener("pagehide", listener);
        window.addEventListener("beforeunload", listener);
        const removeHook = registerShutdownHook(() => listener());
        return () => {
          window.removeEventListener("pagehide", listener);
          window.removeEventListener("beforeunload", listener);
          removeHook();
        };
      },
      newRequestId: () => crypto.randomUUID(),
      log: (message, detail) => logger.warn("pdf.parse", { message, detail: String(detail ?? "") }),
    });
    stop = () => connection.stop();
  };

  const viewOf = () => useReaderStore.getState().viewStates[bookKey]?.view as ParsingView | null;
  attach(viewOf());
  const unsubscribe = useReaderStore.subscribe(() => attach(viewOf()));
  return () => {
    ended = true;
    unsubscribe();
    stop?.();
  };
}

fillReaderSlots({ startPdfParsing });
