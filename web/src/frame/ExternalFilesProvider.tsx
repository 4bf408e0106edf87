// The outside-files and import provider, mounted once by the frame around the window
// chrome: files opened with the application or dropped on its window reach the import pipeline
// one batch at a time. It offers the page-wide `importFiles`, lets the bookshelf
// report `setShelfReady`, and follows the window-level drag state while dropping is possible.
//
// The pipeline is the store's import requests (`setImportPipeline` replaces it, in tests); the
// account key and the database come through the provider's `accountKey` (default "guest") and
// `databaseReady` (default true). The provider also draws the drop overlay.
//
// A part of the page may claim dropped files for itself while it is shown (`claimDroppedFiles`):
// the latest claim takes every "drop" batch, before the shelf, modal dialog or not.
import { App as AntdApp } from "antd";
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import {
  isModalDialogVisible,
  readOutsideFile,
  releaseOutsideFiles,
  subscribeOutsideFiles,
  watchWindowDrag,
  type OutsideFile,
  type OutsideFileBatch,
} from "@/bridge";
import { IMPORT_FILE_LIMIT, isOverFileLimit } from "@/store/import/limits";
import type { ImportRequestInput } from "@/store/import/requests";
import { brandRewrite } from "./brand";
import { DropOverlay } from "./DropOverlay";
import { i18n, useTranslation } from "./i18n";
import { usePathname } from "./navigation/hooks";
import { goToLibrary, openReader } from "./navigation/navigate";

export { IMPORT_FILE_LIMIT };

export type ImportType = "openWith" | "drag" | (string & {});

export interface ImportRequest<F> {
  files: readonly F[];
  importType: ImportType;
  // The selected shelf group (none for files opened with the application).
  groupId: string | undefined;
  // False once the provider unmounted or the account changed since the batch arrived.
  isCurrent: () => boolean;
  // Turns one file of the request into a `File` (reading an outside file's bytes).
  load: (file: F) => Promise<File>;
}

export interface ImportOutcome {
  // A single file opened with the application: the resulting book, opened in the reader once
  // `openable` resolves true (the library lists it as openable).
  openBookId?: string | null;
  openable?: Promise<boolean>;
}

export type ImportPipeline = <F>(request: ImportRequest<F>) => Promise<ImportOutcome | void>;

// The import pipeline and the page's part in it load after the first page, not with the frame.
// A request waits for the page's part, whose installation the provider started when it mounted.
const pageImport = () => import("@/store/import/pageEnvironment");

// Every request's files are named (Files and outside files both).
const storePipeline: ImportPipeline = async (request) => {
  await pageImport();
  const { runImportRequest } = await import("@/store/import/requests");
  return runImportRequest(request as unknown as ImportRequestInput<{ name: string }>);
};

let importPipeline: ImportPipeline | null = storePipeline;

/** Replaces the import pipeline (null: none); the store's is the default. */
export function setImportPipeline(pipeline: ImportPipeline | null): void {
  importPipeline = pipeline;
}

const noPipeline: ImportPipeline = async () => {
  console.warn("the book import pipeline is not available yet");
};

export interface ImportFilesOptions {
  importType?: ImportType;
  groupId?: string;
}

export interface FileImportValue {
  importFiles: (files: readonly File[], options?: ImportFilesOptions) => Promise<void>;
  setShelfReady: (ready: boolean, groupId?: string) => void;
  // True while files are dragged over the window and dropping is possible.
  dragActive: boolean;
  ready: boolean;
}

/** A dropped file handed to a claim: its name, and its bytes once `load` is called. */
export interface DroppedFile {
  name: string;
  load: () => Promise<File>;
}

/** Takes the files of a "drop" batch; their tokens are released once it settles. */
export type DropClaim = (files: readonly DroppedFile[]) => void | Promise<void>;

const dropClaims: DropClaim[] = [];

/** Makes `claim` the taker of dropped files until the returned function is called. */
export function claimDroppedFiles(claim: DropClaim): () => void {
  dropClaims.push(claim);
  return () => {
    const at = dropClaims.lastIndexOf(claim);
    if (at >= 0) dropClaims.splice(at, 1);
  };
}

const FileImportContext = createContext<FileImportValue | null>(null);

export interface ExternalFilesProviderProps {
  accountKey?: string;
  databaseReady?: boolean;
  children?: ReactNode;
}

type Waiter = { account: string; resolve: (ready: boolean) => void };

export function ExternalFilesProvider({
  accountKey = "guest",
  databaseReady = true,
  children,
}: ExternalFilesProviderProps) {
  const { t } = useTranslation();
  const { message } = AntdApp.useApp();
  const pathname = usePathname();
  const [shelfReady, setShelfReadyState] = useState(false);
  const [dragActive, setDragActive] = useState(false);
  const ready = pathname === "/library" && shelfReady && databaseReady;

  const mounted = useRef(true);
  const account = useRef(accountKey);
  const readyRef = useRef(ready);
  const group = useRef<string | undefined>(undefined);
  const intent = useRef(0);
  const chain = useRef<Promise<void>>(Promise.resolve());
  const pendingOpen = useRef(0);
  const waiters = useRef(new Set<Waiter>());
  const warnLimit = useRef(() => {});

  useEffect(() => {
    warnLimit.current = () => void message.warning(t("library_import_file_limit"));
  }, [message, t]);

  useEffect(() => {
    let uninstall: (() => void) | undefined;
    let unmounted = false;
    void pageImport().then(({ installPageImport }) => {
      if (unmounted) return;
      uninstall = installPageImport({
        t: (key, params) => String(t(key, params)),
        brandFilter: (text) => brandRewrite(text),
        interfaceLanguage: () => i18n.language || "en",
      });
    });
    return () => {
      unmounted = true;
      uninstall?.();
    };
  }, [t]);

  // Path and account changes count as new intents; waiters give up when the account changes.
  useEffect(() => {
    intent.current += 1;
  }, [pathname, accountKey]);

  useEffect(() => {
    account.current = accountKey;
    readyRef.current = ready;
    for (const waiter of Array.from(waiters.current)) {
      if (waiter.account !== accountKey) {
        waiters.current.delete(waiter);
        waiter.resolve(false);
      } else if (ready) {
        waiters.current.delete(waiter);
        waiter.resolve(true);
      }
    }
  }, [accountKey, ready]);

  useEffect(() => {
    mounted.current = true;
    const pending = waiters.current;
    return () => {
      mounted.current = false;
      for (const waiter of Array.from(pending)) waiter.resolve(false);
      pending.clear();
    };
  }, []);

  const enqueue = useCallback((task: () => Promise<void>): Promise<void> => {
    const next = chain.current
      .then(task)
      .catch((error: unknown) => console.error("file import failed", error));
    chain.current = next;
    return next;
  }, []);

  const waitUntilReady = useCallback((forAccount: string): Promise<boolean> => {
    if (!mounted.current || account.current !== forAccount) return Promise.resolve(false);
    if (readyRef.current) return Promise.resolve(true);
    return new Promise<boolean>((resolve) => waiters.current.add({ account: forAccount, resolve }));
  }, []);

  const runImport = useCallback(
    async <F,>(
      files: readonly F[],
      importType: ImportType,
      groupId: string | undefined,
      load: (file: F) => Promise<File>,
      forAccount: string,
    ) => {
      const isCurrent = () => mounted.current && account.current === forAccount;
      const startedIntent = intent.current;
      const outcome = await (importPipeline ?? noPipeline)({ files, importType, groupId, isCurrent, load });
      const bookId = outcome?.openBookId;
      if (!bookId) return;
      const request = ++pendingOpen.current;
      void Promise.resolve(outcome.openable ?? true).then((openable) => {
        if (!openable || request !== pendingOpen.current) return;
        if (!isCurrent() || intent.current !== startedIntent || !readyRef.current) return;
        openReader(bookId);
      });
    },
    [],
  );

  const handleBatch = useCallback(
    (batch: OutsideFileBatch) => {
      const release = () =>
        releaseOutsideFiles(batch.files).catch((error: unknown) =>
          console.error("failed to release outside files", error),
        );
      const claim = batch.source === "drop" ? dropClaims[dropClaims.length - 1] : undefined;
      if (claim) {
        const dropped = batch.files.map((file) => ({ name: file.name, load: () => readOutsideFile(file) }));
        void (async () => claim(dropped))()
          .catch((error: unknown) => console.error("dropped files were not taken", error))
          .finally(() => void release());
        return;
      }
      if (batch.source === "drop" && (!readyRef.current || isModalDialogVisible())) {
        void release();
        return;
      }
      const arrivedFor = account.current;
      void enqueue(async () => {
        try {
          if (!mounted.current || account.current !== arrivedFor) return;
          pendingOpen.current += 1;
          if (isOverFileLimit(batch.files.length)) {
            warnLimit.current();
            return;
          }
          if (batch.source === "open" && window.location.pathname !== "/library") goToLibrary();
          if (!(await waitUntilReady(arrivedFor))) return;
          await runImport<OutsideFile>(
            batch.files,
            batch.source === "open" ? "openWith" : "drag",
            batch.source === "open" ? undefined : group.current,
            readOutsideFile,
            arrivedFor,
          );
        } finally {
          await release();
        }
      });
    },
    [enqueue, runImport, waitUntilReady],
  );

  useEffect(() => subscribeOutsideFiles(handleBatch), [handleBatch]);

  useEffect(() => {
    if (!ready) return;
    const stop = watchWindowDrag((dragging) => setDragActive(dragging && !isModalDialogVisible()));
    return () => {
      stop();
      setDragActive(false);
    };
  }, [ready]);

  const importFiles = useCallback(
    (files: readonly File[], options: ImportFilesOptions = {}) => {
      const forAccount = account.current;
      return enqueue(async () => {
        if (!mounted.current || account.current !== forAccount) return;
        await runImport<File>(
          files,
          options.importType ?? "select",
          options.groupId ?? group.current,
          async (file) => file,
          forAccount,
        );
      });
    },
    [enqueue, runImport],
  );

  const setShelfReady = useCallback((value: boolean, groupId?: string) => {
    group.current = groupId;
    setShelfReadyState(value);
  }, []);

  const value = useMemo<FileImportValue>(
    () => ({ importFiles, setShelfReady, dragActive: ready && dragActive, ready }),
    [importFiles, setShelfReady, dragActive, ready],
  );
  const importDropped = useCallback(
    (files: File[]) => void importFiles(files, { importType: "drag" }),
    [importFiles],
  );
  return (
    <FileImportContext.Provider value={value}>
      {children}
      <DropOverlay ready={ready} shellDragActive={ready && dragActive} onBrowserDrop={importDropped} />
    </FileImportContext.Provider>
  );
}

export function useFileImport(): FileImportValue {
  const value = useContext(FileImportContext);
  if (!value) throw new Error("useFileImport must be used within ExternalFilesProvider");
  return value;
}
