// Uploads outside the queue (voice samples, feedback logs, the phone-to-desktop page): the direct
// upload with pre-signed chunk URLs, the service's chunked upload, and the entry that tries the
// first and falls back to the second for books. They call the service's API through the page's
// HTTP client; chunk bytes go to object storage by plain PUTs.
import { apiBase, httpClient, type Envelope, type HttpClient } from "@/services";
import { abortError, md5OfBlob, multipartBody, putBlob, type PutBlob } from "./transferHttp";

export const UPLOAD_MESSAGES = {
  readFailed: "文件读取失败",
  readFailedHash: "文件读取失败!",
  exists: "文件已存在，请勿重复上传",
  checkFailed: "File upload check failed",
  mergeFailed: "File merge failed",
  chunkFailed: "File chunk upload failed",
  uploadError: "File upload error",
  cancelled: "Upload cancelled",
  aborted: "Upload aborted",
  presignedEmpty: "Direct upload presigned urls are empty",
  confirmationFailed: "Direct upload confirmation failed",
  directFallback: "Direct book upload failed, fallback to legacy upload:",
  uploadFailed: "File upload failed:",
  uploadFailedPlain: "File upload failed",
} as const;

const DIRECT_CHUNK_LIMIT = 5_242_880;
const LEGACY_CHUNK_SIZE = 1_048_576;
const DIRECT_ATTEMPTS = 4;

export interface UploadProgress {
  progress: number;
  total: number;
}

export interface UploadResult {
  remoteFileId: string;
  exist?: 1;
}

export interface UploadDependencies {
  client?: HttpClient;
  put?: PutBlob;
}

const fileNameOf = (file: Blob) => {
  const name = file instanceof File ? file.name : "blob";
  return name.split("/").pop() ?? name;
};
const extensionOf = (name: string) => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1) : "");
const dataOf = <T>(envelope: Envelope<T>) => envelope.data as T;
const quiet = { skipGlobalBusinessError: true } as const;

export interface DirectUploadOptions extends UploadDependencies {
  file: Blob;
  bizType?: string;
  onProgress?: (progress: UploadProgress) => void;
  signal?: AbortSignal;
}

/** Uploads by pre-signed chunk URLs, asking the service again after each round (at most four). */
export async function uploadDirect({
  file,
  bizType,
  onProgress,
  signal,
  client = httpClient,
  put = putBlob,
}: DirectUploadOptions): Promise<UploadResult> {
  const chunkSize = Math.max(1, Math.min(file.size, DIRECT_CHUNK_LIMIT));
  const totalChunks = Math.max(1, Math.ceil(file.size / chunkSize));
  let md5: string;
  try {
    md5 = await md5OfBlob(file, chunkSize, signal);
  } catch (cause) {
    if (signal?.aborted) throw cause;
    throw new Error(UPLOAD_MESSAGES.readFailed, { cause });
  }
  const fileName = fileNameOf(file);
  const request = {
    fileName,
    ext: extensionOf(fileName),
    fileSize: file.size,
    md5,
    chunkSize,
    totalChunks,
    bizType,
  };
  for (let attempt = 0; attempt < DIRECT_ATTEMPTS; attempt += 1) {
    const data =
      dataOf(
        await client.post<Envelope<Record<string, unknown>>>(`${apiBase}/files/uploads/direct`, request, {
          ...quiet,
          signal,
        }),
      ) ?? {};
    if (data.uploaded === true && typeof data.uploadId === "string") {
      onProgress?.({ progress: totalChunks, total: totalChunks });
      return { remoteFileId: data.uploadId, ...(attempt === 0 ? { exist: 1 as const } : {}) };
    }
    const urls = data.presignedUrls;
    if (!Array.isArray(urls) || urls.length === 0) throw new Error(UPLOAD_MESSAGES.presignedEmpty);
    let done = totalChunks - urls.length;
    for (const item of urls as { url: string; chunkIndex: number }[]) {
      const start = Number(item.chunkIndex) * chunkSize;
      const chunk = file.slice(start, start + chunkSize);
      await put(item.url, chunk, {
        signal,
        onProgress: (loaded) =>
          onProgress?.({ progress: done + loaded / Math.max(1, chunk.size), total: totalChunks }),
      });
      done += 1;
      onProgress?.({ progress: done, total: totalChunks });
    }
  }
  throw new Error(UPLOAD_MESSAGES.confirmationFailed);
}

export interface ChunkedUploaderOptions extends UploadDependencies {
  file: Blob;
  bizType?: string;
  onProgress?: (progress: UploadProgress) => void;
  onError?: (error: Error) => void;
  onFinish?: (result: UploadResult) => void;
}

/** The service's own chunked upload (1 MiB chunks through the service). */
export class ChunkedUploader {
  private cancelled = false;
  private readonly errors: Error[] = [];
  private readonly client: HttpClient;
  private readonly totalChunks: number;
  private uploadId = "";
  private hash = "";

  constructor(private readonly options: ChunkedUploaderOptions) {
    this.client = options.client ?? httpClient;
    this.totalChunks = Math.max(1, Math.ceil(options.file.size / LEGACY_CHUNK_SIZE));
  }

  getErrors(): Error[] {
    return [...this.errors];
  }

  cancel(): void {
    this.cancelled = true;
  }

  private fail(message: string, cause?: unknown): void {
    const error = new Error(message, { cause });
    this.errors.push(error);
    this.options.onError?.(error);
  }

  async getFileHash(): Promise<string> {
    try {
      this.hash = await md5OfBlob(this.options.file, LEGACY_CHUNK_SIZE);
    } catch (cause) {
      throw new Error(UPLOAD_MESSAGES.readFailedHash, { cause });
    }
    return this.hash;
  }

  /** Hashes, asks the service what it has, and sends the rest. */
  async fileCheck(): Promise<void> {
    try {
      const fileHash = this.hash || (await this.getFileHash());
      const fileName = fileNameOf(this.options.file);
      const data =
        dataOf(
          await this.client.post<Envelope<Record<string, unknown>>>(
            `${apiBase}/files/uploads/init`,
            {
              fileName,
              ext: extensionOf(fileName),
              fileSize: this.options.file.size,
              chunkSize: LEGACY_CHUNK_SIZE,
              totalChunks: this.totalChunks,
              fileHash,
              bizType: this.options.bizType,
            },
            quiet,
          ),
        ) ?? {};
      this.uploadId = String(data.uploadId ?? "");
      const status = Number(data.uploadStatus);
      if (status === 2) {
        console.info(UPLOAD_MESSAGES.exists);
        this.options.onFinish?.({ remoteFileId: this.uploadId, exist: 1 });
        return;
      }
      const current = Number(data.currentIndex) || 0;
      if (status !== 0 && current === this.totalChunks - 1) {
        await this.mergeChunks();
        return;
      }
      await this.uploadChunk(status === 0 ? 0 : current);
    } catch (cause) {
      this.fail(UPLOAD_MESSAGES.checkFailed, cause);
    }
  }

  async uploadChunk(from: number): Promise<void> {
    for (let index = from; index < this.totalChunks; index += 1) {
      if (this.cancelled) {
        console.info(UPLOAD_MESSAGES.cancelled);
        return;
      }
      const start = index * LEGACY_CHUNK_SIZE;
      const { body, contentType } = multipartBody([
        {
          name: "chunk",
          value: this.options.file.slice(start, start + LEGACY_CHUNK_SIZE),
          fileName: fileNameOf(this.options.file),
        },
      ]);
      try {
        const answer = await this.client.put<Envelope>(
          `${apiBase}/files/uploads/chunk/${encodeURIComponent(this.uploadId)}/${index}`,
          body,
          { ...quiet, headers: { "Content-Type": contentType } },
        );
        if (String(answer.code) !== "0") {
          this.fail(UPLOAD_MESSAGES.chunkFailed);
          return;
        }
      } catch (cause) {
        this.fail(UPLOAD_MESSAGES.chunkFailed, cause);
        return;
      }
      this.options.onProgress?.({ progress: index + 1, total: this.totalChunks });
    }
    // A cancel while the last chunk was on its way must not commit the file.
    if (this.cancelled) {
      console.info(UPLOAD_MESSAGES.cancelled);
      return;
    }
    await this.mergeChunks();
  }

  async mergeChunks(): Promise<void> {
    try {
      const data = dataOf(
        await this.client.post<Envelope<{ fileId?: string }>>(
          `${apiBase}/files/uploads/commit/${encodeURIComponent(this.uploadId)}`,
          { finalHash: this.hash },
          quiet,
        ),
      );
      if (!data?.fileId) throw new Error(UPLOAD_MESSAGES.mergeFailed);
      this.options.onFinish?.({ remoteFileId: data.fileId });
    } catch (cause) {
      this.fail(UPLOAD_MESSAGES.mergeFailed, cause);
    }
  }
}

const isAbort = (error: unknown) => (error as { name?: unknown } | null)?.name === "AbortError";

/** Uploads a file: direct first for books, the chunked upload otherwise or as the fallback. */
export async function uploadFile(
  file: Blob,
  onProgress?: (progress: UploadProgress) => void,
  onFinish?: (result: UploadResult) => void,
  signal?: AbortSignal,
  bizType?: string,
  dependencies: UploadDependencies = {},
): Promise<UploadResult> {
  try {
    if (bizType === "book") {
      try {
        const result = await uploadDirect({
          file,
          bizType,
          signal,
          ...(onProgress ? { onProgress } : {}),
          ...dependencies,
        });
        onFinish?.(result);
        return result;
      } catch (error) {
        if (isAbort(error) || signal?.aborted) throw error;
        console.warn(UPLOAD_MESSAGES.directFallback, error);
      }
    }
    return await new Promise<UploadResult>((resolve, reject) => {
      const uploader = new ChunkedUploader({
        file,
        ...(bizType === "book" || bizType === undefined ? {} : { bizType }),
        ...(dependencies.client ? { client: dependencies.client } : {}),
        ...(onProgress ? { onProgress } : {}),
        onError: (error) => {
          onProgress?.({ progress: -1, total: 0 });
          reject(error);
        },
        onFinish: (result) => {
          onFinish?.(result);
          resolve(result);
        },
      });
      signal?.addEventListener("abort", () => {
        uploader.cancel();
        reject(abortError(UPLOAD_MESSAGES.aborted));
      });
      void uploader.fileCheck();
    });
  } catch (error) {
    console.error(UPLOAD_MESSAGES.uploadFailed, error);
    throw error instanceof Error ? error : new Error(UPLOAD_MESSAGES.uploadFailedPlain);
  }
}
