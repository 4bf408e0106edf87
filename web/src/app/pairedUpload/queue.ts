// The paired upload page's state: the session of a pairing and the list of files sent into it,
// uploaded one at a time, oldest first. Each file is hashed (MD5 over 1 MiB chunks), announced,
// resumed where the service says, sent chunk by chunk and committed. A cancelled entry's requests
// are aborted and the service is told once; a refusal that ends the session clears the page.
import { Md5 } from "@/store/md5";
import type { PairedSession, PairedUploadApi } from "./api";
import { extensionOf, isAccepted, type PairedUploadConfig } from "./config";
import { CHUNK_SIZE, bindFailureText, endsSession, entryId, idleTimeText, speedText } from "./rules";

export type EntryStatus = "queued" | "hashing" | "uploading" | "success" | "failed";

export interface UploadEntry {
  id: string;
  file: File;
  name: string;
  size: number;
  status: EntryStatus;
  progress: number;
  speedText: string;
}

export interface PairedState {
  session: PairedSession | null;
  connecting: boolean;
  /** Newest first. */
  entries: readonly UploadEntry[];
  /** Counts the times the session ended: the code boxes start empty again. */
  resets: number;
}

/** A notice for the user: a text key with its values, or a text of the service. */
export interface Notice {
  type: "success" | "warning" | "error";
  key?: string;
  values?: Record<string, string>;
  text?: string;
  /** Seconds. */
  duration?: number;
}

export interface PairedUploadOptions {
  config: PairedUploadConfig;
  api: PairedUploadApi;
  notify: (notice: Notice) => void;
  webClientId: () => string;
  now?: () => number;
}

export const CONNECTED_NOTICE_SECONDS = 4;
export const DEFAULT_IDLE_TIMEOUT_SECONDS = 600;

async function md5Of(file: Blob, signal: AbortSignal): Promise<string> {
  const hasher = new Md5();
  for (let at = 0; at < file.size; at += CHUNK_SIZE) {
    signal.throwIfAborted();
    hasher.append(new Uint8Array(await file.slice(at, at + CHUNK_SIZE).arrayBuffer()));
  }
  signal.throwIfAborted();
  return hasher.end();
}

export class PairedUploadController {
  private state: PairedState = { session: null, connecting: false, entries: [], resets: 0 };
  private readonly listeners = new Set<() => void>();
  private readonly transferIds = new Map<string, string>();
  private current: { id: string; controller: AbortController } | null = null;
  private running = false;
  // Bumped when a session ends or the page goes: a run of an older session stops touching state.
  private generation = 0;
  private readonly now: () => number;

  constructor(private readonly options: PairedUploadOptions) {
    this.now = options.now ?? (() => performance.now());
  }

  getState = (): PairedState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(next: Partial<PairedState>): void {
    this.state = { ...this.state, ...next };
    for (const listener of [...this.listeners]) listener();
  }

  private patch(id: string, change: Partial<UploadEntry>): void {
    if (!this.state.entries.some((entry) => entry.id === id)) return;
    this.set({
      entries: this.state.entries.map((entry) => (entry.id === id ? { ...entry, ...change } : entry)),
    });
  }

  /** Pairs with a six-digit code; false when refused (the notice says why) or not tried. */
  async connect(code: string): Promise<boolean> {
    if (this.state.connecting || this.state.session || !/^\d{6}$/.test(code)) return false;
    this.set({ connecting: true });
    const generation = this.generation;
    try {
      const session = await this.options.api.bind(
        code,
        this.options.webClientId(),
        this.options.config.importType,
      );
      if (generation !== this.generation) return false;
      this.set({ session, connecting: false });
      this.options.notify({
        type: "success",
        key: "web_import_connected_countdown",
        values: { time: idleTimeText(session.sessionIdleTimeoutSeconds ?? DEFAULT_IDLE_TIMEOUT_SECONDS) },
        duration: CONNECTED_NOTICE_SECONDS,
      });
      this.pump();
      return true;
    } catch (error) {
      if (generation !== this.generation) return false;
      this.set({ connecting: false });
      this.options.notify({ type: "error", ...bindFailureText(error) });
      return false;
    }
  }

  /** Adds chosen files at the top of the list; unsupported ones are dropped with a warning. */
  addFiles(files: readonly File[]): void {
    if (!this.state.session) return;
    const { config } = this.options;
    const unsupported = files.filter((file) => !isAccepted(config, file.name));
    if (unsupported.length > 0)
      this.options.notify({
        type: "warning",
        key: "web_import_unsupported_warning",
        values: { formats: config.extensions.join(" / ") },
      });
    const added: UploadEntry[] = [];
    const listed = (file: File) =>
      [...this.state.entries, ...added].some((entry) => entry.name === file.name && entry.size === file.size);
    for (const file of files) {
      if (!isAccepted(config, file.name) || listed(file)) continue;
      added.push({
        id: entryId(file.name, file.size),
        file,
        name: file.name,
        size: file.size,
        status: "queued",
        progress: 0,
        speedText: "-",
      });
    }
    if (added.length === 0) return;
    this.set({ entries: [...added.reverse(), ...this.state.entries] });
    this.pump();
  }

  /** Removes an entry; a running one is aborted and its transfer cancelled on the service. */
  async cancel(id: string): Promise<void> {
    const entry = this.state.entries.find((e) => e.id === id);
    if (!entry) return;
    this.set({ entries: this.state.entries.filter((e) => e.id !== id) });
    if (this.current?.id === id) this.current.controller.abort();
    const transferId = this.transferIds.get(id);
    this.transferIds.delete(id);
    const session = this.state.session;
    if (!transferId || !session || entry.status === "success") return;
    try {
      await this.options.api.cancel(transferId, session);
    } catch (error) {
      console.error("Cancel web import transfer failed:", error);
    }
  }

  /** The page goes: the running upload stops (the service keeps what it has for a later resume). */
  dispose(): void {
    this.generation += 1;
    this.running = false;
    this.current?.controller.abort();
    this.current = null;
    this.listeners.clear();
  }

  private endSession(): void {
    this.generation += 1;
    this.running = false;
    this.current?.controller.abort();
    this.current = null;
    this.transferIds.clear();
    this.options.notify({ type: "error", key: "web_import_session_invalid_repair" });
    this.set({ session: null, connecting: false, entries: [], resets: this.state.resets + 1 });
  }

  private pump(): void {
    if (this.running || !this.state.session) return;
    this.running = true;
    void this.drain(this.generation);
  }

  private async drain(generation: number): Promise<void> {
    try {
      for (;;) {
        const session = this.state.session;
        const entry = this.state.entries.findLast((e) => e.status === "queued");
        if (generation !== this.generation || !session || !entry) return;
        await this.upload(entry, session, generation);
      }
    } finally {
      if (generation === this.generation) this.running = false;
    }
  }

  private async upload(entry: UploadEntry, session: PairedSession, generation: number): Promise<void> {
    const { api, config } = this.options;
    const controller = new AbortController();
    const signal = controller.signal;
    this.current = { id: entry.id, controller };
    const { file, size } = entry;
    try {
      this.patch(entry.id, { status: "hashing", progress: 0 });
      const fileHash = await md5Of(file, signal);
      const totalChunks = Math.ceil(size / CHUNK_SIZE);
      const init = await api.init(
        {
          sessionId: session.sessionId,
          bindToken: session.bindToken,
          fileName: entry.name,
          fileSize: size,
          fileHash,
          ext: extensionOf(entry.name),
          bizType: config.bizType,
          chunkSize: CHUNK_SIZE,
          totalChunks,
        },
        signal,
      );
      const transferId = String(init.transferId);
      this.transferIds.set(entry.id, transferId);
      const status = Number(init.uploadStatus);
      const index = Math.max(Number(init.currentIndex ?? 0) || 0, 0);
      const start = status === 0 ? 0 : index;
      const resumedAtEnd = status !== 0 && index === totalChunks - 1;
      this.patch(entry.id, {
        status: "uploading",
        progress: totalChunks > 0 ? Math.min(99, Math.floor((start / totalChunks) * 100)) : 0,
      });
      if (status !== 2 && !resumedAtEnd) {
        const began = this.now();
        let sent = 0;
        for (let i = start; i < totalChunks; i++) {
          const piece = file.slice(i * CHUNK_SIZE, Math.min(size, (i + 1) * CHUNK_SIZE));
          await api.chunk(transferId, i, piece, session, signal);
          sent += piece.size;
          const elapsed = (this.now() - began) / 1000;
          this.patch(entry.id, {
            progress: Math.floor((Math.min(size, (i + 1) * CHUNK_SIZE) / size) * 100),
            speedText: speedText(elapsed > 0 ? sent / elapsed : 0),
          });
        }
      }
      await api.commit(transferId, fileHash, session, signal);
      this.transferIds.delete(entry.id);
      this.patch(entry.id, { status: "success", progress: 100 });
    } catch (error) {
      // A cancelled entry is already gone; an ended session has already cleared the page.
      if (signal.aborted || generation !== this.generation) return;
      if (endsSession(error)) {
        this.endSession();
        return;
      }
      console.error("Web import upload failed:", error);
      this.patch(entry.id, { status: "failed" });
    } finally {
      if (this.current?.controller === controller) this.current = null;
    }
  }
}
