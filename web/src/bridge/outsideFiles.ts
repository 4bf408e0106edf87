// The inbox of files opened with the application or dropped on its window. The
// shell keeps batches until the page takes them (`take_pending_open_files`) and announces new
// ones with "quorvel://external-files"; all inbox work runs one task at a time.
import { invokeNative, isDesktopShell, listenNative, type Unlisten } from "./native";

export const EXTERNAL_FILES_EVENT = "quorvel://external-files";

/** A file of a batch: a single-use token and the file's name. */
export interface OutsideFile {
  token: string;
  name: string;
}

/** A batch of `take_pending_open_files`. */
export interface OutsideFileBatch {
  source: "open" | "drop";
  files: OutsideFile[];
}

export type OutsideFilesSubscriber = (batch: OutsideFileBatch) => void;

const batches: OutsideFileBatch[] = [];
let chain: Promise<void> = Promise.resolve();
let subscriber: OutsideFilesSubscriber | null = null;

/** Runs `task` after every task queued before it; a failed task is printed and the chain goes on. */
function enqueue(task: () => void | Promise<void>): Promise<void> {
  const next = chain.then(task).catch((error: unknown) => console.error(error));
  chain = next;
  return next;
}

function readBatch(value: unknown): OutsideFileBatch | null {
  if (typeof value !== "object" || value === null) return null;
  const { source, files } = value as { source?: unknown; files?: unknown };
  if ((source !== "open" && source !== "drop") || !Array.isArray(files)) return null;
  const valid = files.filter(
    (file): file is OutsideFile =>
      typeof file === "object" &&
      file !== null &&
      typeof (file as OutsideFile).token === "string" &&
      typeof (file as OutsideFile).name === "string",
  );
  return { source, files: valid.map(({ token, name }) => ({ token, name })) };
}

function deliver(): void {
  while (subscriber && batches.length > 0) {
    const batch = batches.shift() as OutsideFileBatch;
    try {
      subscriber(batch);
    } catch (error) {
      console.error(error);
    }
  }
}

function queueTake(): Promise<void> {
  return enqueue(async () => {
    const taken = await invokeNative<unknown>("take_pending_open_files");
    if (Array.isArray(taken)) {
      for (const value of taken) {
        const batch = readBatch(value);
        if (batch) batches.push(batch);
      }
    }
    deliver();
  });
}

/**
 * Makes `handler` the inbox's one subscriber: listens to "quorvel://external-files" and, once
 * listening, delivers the queued batches and takes the shell's pending ones; every event takes
 * again. Batches reach the subscriber one by one, oldest first. Returns the unsubscriber.
 */
export function subscribeOutsideFiles(handler: OutsideFilesSubscriber): () => void {
  if (!isDesktopShell()) return () => {};
  subscriber = handler;
  let subscribed = true;
  let unlisten: Unlisten | undefined;
  listenNative(EXTERNAL_FILES_EVENT, () => {
    if (subscribed) void queueTake();
  })
    .then((stop) => {
      if (!subscribed) {
        stop();
        return;
      }
      unlisten = stop;
      void enqueue(deliver);
      void queueTake();
    })
    .catch((error: unknown) => console.error(error));
  return () => {
    if (!subscribed) return;
    subscribed = false;
    unlisten?.();
    if (subscriber === handler) subscriber = null;
  };
}

// WebKit copies the bytes given to a Blob more than once while it makes it: a Blob of one
// 190 MiB buffer took the web process 2.7 times the file's size above the buffer, 8 MiB pieces 0.75.
const FILE_PIECE = 8_388_608;

/** The batch file as a `File` with its name and the bytes of `read_external_file` {token}. */
export async function readOutsideFile(file: OutsideFile): Promise<File> {
  const bytes = await invokeNative<ArrayBuffer>(
    "read_external_file",
    { token: file.token },
    { binary: true },
  );
  const pieces: Blob[] = [];
  for (let at = 0; at < bytes.byteLength; at += FILE_PIECE)
    pieces.push(new Blob([new Uint8Array(bytes, at, Math.min(FILE_PIECE, bytes.byteLength - at))]));
  return new File(pieces, file.name);
}

/** Forgets the files' tokens in the shell (`release_external_files` {tokens}). */
export async function releaseOutsideFiles(files: readonly OutsideFile[]): Promise<void> {
  if (files.length === 0 || !isDesktopShell()) return;
  await invokeNative("release_external_files", { tokens: files.map((file) => file.token) });
}
