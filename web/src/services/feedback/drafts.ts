// Drafts per ticket ("__new__" for a new one) and their attachments, uploaded one at a time. Lives
// for one account: `dispose` aborts uploads and releases the object URLs.
import type { AttachmentKind, UploadStatus } from "./attachments";
import { MAX_TEXT_LENGTH, uploadPercent } from "./attachments";

export const NEW_TICKET_DRAFT = "__new__";
export const NO_FILE_ID = "Attachment upload returned no file ID";

export interface DraftAttachment {
  id: string;
  type: AttachmentKind;
  file: File;
  size: number;
  url: string;
  uploadStatus: UploadStatus;
  percent: number;
  uploadId?: string;
}

export interface Draft {
  text: string;
  attachments: DraftAttachment[];
}

export type Uploader = (
  file: File,
  onProgress: (progress: number, total: number) => void,
  signal: AbortSignal,
) => Promise<string | undefined>;

export function createDraftStore(upload: Uploader, onUploadFailed: () => void = () => undefined) {
  const drafts = new Map<string, Draft>();
  const controllers = new Map<string, AbortController>();
  const listeners = new Set<() => void>();
  let version = 0;
  let running = false;

  const changed = () => {
    version += 1;
    for (const listener of listeners) listener();
  };
  const update = (key: string, change: (draft: Draft) => Draft) => {
    drafts.set(key, change(drafts.get(key) ?? { text: "", attachments: [] }));
    changed();
  };
  const patchAttachment = (id: string, patch: Partial<DraftAttachment>) => {
    for (const [key, draft] of drafts)
      if (draft.attachments.some((item) => item.id === id))
        update(key, (d) => ({
          ...d,
          attachments: d.attachments.map((a) => (a.id === id ? { ...a, ...patch } : a)),
        }));
  };

  async function pump(): Promise<void> {
    if (running) return;
    const next = [...drafts.values()]
      .flatMap((draft) => draft.attachments)
      .find((a) => a.uploadStatus === "pending");
    if (!next) return;
    running = true;
    const controller = new AbortController();
    controllers.set(next.id, controller);
    patchAttachment(next.id, { uploadStatus: "uploading", percent: 0 });
    try {
      const id = await upload(
        next.file,
        (progress, total) => patchAttachment(next.id, { percent: uploadPercent(progress, total) }),
        controller.signal,
      );
      if (!id) throw new Error(NO_FILE_ID);
      patchAttachment(next.id, { uploadStatus: "done", percent: 100, uploadId: id });
    } catch {
      if (!controller.signal.aborted) {
        patchAttachment(next.id, { uploadStatus: "error" });
        onUploadFailed();
      }
    } finally {
      controllers.delete(next.id);
      running = false;
    }
    void pump();
  }

  const release = (attachment: DraftAttachment) => {
    controllers.get(attachment.id)?.abort();
    URL.revokeObjectURL(attachment.url);
  };

  return {
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    version: () => version,
    /** The composer opens: uploads cut short by a close start over. */
    open(key: string): Draft {
      const draft = drafts.get(key) ?? { text: "", attachments: [] };
      drafts.set(key, {
        ...draft,
        attachments: draft.attachments.map((a) =>
          a.uploadStatus === "uploading" && !controllers.has(a.id)
            ? { ...a, uploadStatus: "pending", percent: 0 }
            : a,
        ),
      });
      void pump();
      return drafts.get(key)!;
    },
    get: (key: string): Draft => drafts.get(key) ?? { text: "", attachments: [] },
    setText: (key: string, text: string) =>
      update(key, (d) => ({ ...d, text: text.slice(0, MAX_TEXT_LENGTH) })),
    add(key: string, files: { file: File; type: AttachmentKind }[]) {
      update(key, (d) => ({
        ...d,
        attachments: [
          ...d.attachments,
          ...files.map(({ file, type }) => ({
            id: crypto.randomUUID(),
            type,
            file,
            size: file.size,
            url: URL.createObjectURL(file),
            uploadStatus: "pending" as const,
            percent: 0,
          })),
        ],
      }));
      void pump();
    },
    retry(id: string) {
      patchAttachment(id, { uploadStatus: "pending", percent: 0 });
      void pump();
    },
    remove(key: string, id: string) {
      const attachment = drafts.get(key)?.attachments.find((a) => a.id === id);
      if (attachment) release(attachment);
      update(key, (d) => ({ ...d, attachments: d.attachments.filter((a) => a.id !== id) }));
      void pump();
    },
    discard(key: string) {
      drafts.get(key)?.attachments.forEach(release);
      drafts.delete(key);
      changed();
    },
    dispose() {
      for (const draft of drafts.values()) draft.attachments.forEach(release);
      drafts.clear();
      changed();
    },
  };
}

export type DraftStore = ReturnType<typeof createDraftStore>;
