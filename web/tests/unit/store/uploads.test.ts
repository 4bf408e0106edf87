import "../../support/nodeBlob";
import { describe, expect, it } from "vitest";
import { createHttpClient } from "@/services";
import { StatusError, md5OfBlob, uploadDirect, uploadFile } from "@/store";
import { ChunkedUploader } from "@/store/uploads";
import type { HttpClient } from "@/services/httpClient";
import { createFileService, type FileService } from "../../support/fileService";

const MIB = 1_048_576;

function bytes(size: number): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) out[i] = (i * 13 + 1) & 0xff;
  return out;
}

// The page's HTTP client and the storage PUTs, answered in-process by the stand-in.
function dependencies(files: FileService) {
  const client = createHttpClient({
    transport: async (input, init) => {
      const headers: Record<string, string> = {};
      new Headers(init?.headers).forEach((value, key) => (headers[key] = value));
      const body = init?.body;
      const raw = body instanceof Blob ? Buffer.from(await body.arrayBuffer()) : String(body ?? "");
      if (typeof raw !== "string") headers["content-length"] = String(raw.length);
      const answer = await files.service(init?.method ?? "GET", String(input), raw, headers);
      return new Response(JSON.stringify(answer?.json ?? { code: 404 }), { status: answer?.status ?? 404 });
    },
  });
  const put = async (url: string, blob: Blob) => {
    const parsed = new URL(url);
    const answer = await files.storage(
      "PUT",
      parsed.pathname,
      Object.fromEntries(parsed.searchParams),
      Buffer.from(await blob.arrayBuffer()),
    );
    if (answer.status >= 300)
      throw new StatusError(`OSS chunk upload failed: ${answer.status}`, answer.status);
  };
  return { client, put };
}

describe("uploads outside the queue", () => {
  it("uploadDirect sends the chunks, reports progress and knows a file the service had", async () => {
    const files = createFileService();
    const file = new File([bytes(6 * MIB)], "voice.wav");
    const seen: number[] = [];
    const first = await uploadDirect({
      file,
      bizType: "voice",
      onProgress: (p) => seen.push(p.progress),
      ...dependencies(files),
    });
    expect(first.exist).toBeUndefined();
    expect(files.count("put")).toBe(2);
    expect(seen.at(-1)).toBe(2);
    const again = await uploadDirect({ file, bizType: "voice", ...dependencies(files) });
    expect(again).toEqual({ remoteFileId: first.remoteFileId, exist: 1 });
    expect(files.count("put")).toBe(2);
  });

  it("uploadFile falls back to the chunked upload when the direct one fails", async () => {
    const files = createFileService();
    files.fault("direct", { kind: "status", status: 500 });
    const file = new File([bytes(2 * MIB + 3)], "book.epub");
    const result = await uploadFile(file, undefined, undefined, undefined, "book", dependencies(files));
    expect(files.count("chunk")).toBe(3);
    expect(result.remoteFileId).toEqual(expect.any(String));
    const init = files.log.find((entry) => entry.step === "init")!.body as Record<string, unknown>;
    expect(init).toMatchObject({ fileHash: await md5OfBlob(file, MIB), chunkSize: MIB, totalChunks: 3 });
    expect(init.bizType).toBeUndefined();
  });

  it("a chunked upload the service already has finishes at once", async () => {
    const files = createFileService();
    const file = new File([bytes(1000)], "log.zip");
    files.knowFile(await md5OfBlob(file, MIB), "known");
    expect(await uploadFile(file, undefined, undefined, undefined, "log", dependencies(files))).toEqual({
      remoteFileId: "known",
      exist: 1,
    });
  });

  it.each([
    ["before the next chunk", 2],
    ["before the commit", 1],
  ])("a chunked upload cancelled while a chunk is answered stops %s", async (_name, chunks) => {
    const calls: string[] = [];
    let uploader: ChunkedUploader | null = null;
    const client = {
      put: async (url: string) => {
        calls.push(url);
        uploader!.cancel();
        return { code: 0 };
      },
      post: async (url: string) => {
        calls.push(url);
        return { code: 0, data: { fileId: "f" } };
      },
    } as unknown as HttpClient;
    const finished: unknown[] = [];
    uploader = new ChunkedUploader({
      file: new File([bytes(chunks * MIB)], "voice.wav"),
      client,
      onFinish: (result) => finished.push(result),
    });
    await uploader.uploadChunk(0);
    expect(calls).toEqual([expect.stringContaining("/files/uploads/chunk/")]);
    expect(finished).toEqual([]);
  });
});
