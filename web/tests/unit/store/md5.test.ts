import { createHash } from "node:crypto";
import SparkMD5 from "spark-md5";
import { describe, expect, it, vi } from "vitest";
import { Md5 } from "@/store/md5";
import { md5OfBlob, TRANSFER_HTTP_MESSAGES } from "@/store/transferHttp";
import { withBufferTransfer } from "../../support/bufferTransfer";
import "../../support/nodeBlob";

function bytes(size: number, seed: number): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; i++) out[i] = (i * 131 + seed * 7) & 0xff;
  return out;
}

describe("Md5", () => {
  it.each([0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 65_537, 1_048_579])(
    "matches Node's and spark-md5's digest for %i bytes fed in uneven pieces",
    (size) => {
      const data = bytes(size, size);
      const hasher = new Md5();
      // Pieces of 1, 7, 63, 64, 65 ... bytes cross every block boundary case.
      const cuts = [1, 7, 63, 64, 65, 4096];
      for (let at = 0, i = 0; at < size; i++) {
        const step = cuts[i % cuts.length]!;
        hasher.append(data.subarray(at, at + step));
        at += step;
      }
      const expected = createHash("md5").update(data).digest("hex");
      expect(hasher.end()).toBe(expected);
      expect(SparkMD5.ArrayBuffer.hash(data.slice().buffer)).toBe(expected);
    },
  );

  it("hashes the empty input and the RFC's texts", () => {
    const text = (value: string) => new Md5().append(new TextEncoder().encode(value)).end();
    expect(text("")).toBe("d41d8cd98f00b204e9800998ecf8427e");
    expect(text("abc")).toBe("900150983cd24fb0d6963f7d28e17f72");
    expect(text("12345678901234567890123456789012345678901234567890123456789012345678901234567890")).toBe(
      "57edf4a22be3c955ac49da2e2107b67a",
    );
  });
});

// A browser whose blob streams are not byte streams (WebKit's): the hash reads slices, and no
// stream of the file is ever started.
async function withoutByteStreams<T>(work: (hash: typeof md5OfBlob) => Promise<T>): Promise<T> {
  const original = Object.getOwnPropertyDescriptor(Blob.prototype, "stream")!;
  let streamed = 0;
  Object.defineProperty(Blob.prototype, "stream", {
    configurable: true,
    value: () => {
      streamed += 1;
      return new ReadableStream();
    },
  });
  vi.resetModules();
  try {
    const fresh = await import("@/store/transferHttp");
    const result = await work(fresh.md5OfBlob);
    expect(streamed).toBe(1);
    return result;
  } finally {
    Object.defineProperty(Blob.prototype, "stream", original);
  }
}

describe("md5OfBlob", () => {
  it.each([
    ["a byte stream", (work: (hash: typeof md5OfBlob) => Promise<void>) => work(md5OfBlob)],
    ["slices", withoutByteStreams],
  ])("gives the file's digest read through %s, whatever the slice size", async (_road, road) => {
    const data = bytes(200_003, 3);
    const expected = createHash("md5").update(data).digest("hex");
    await road(async (hash) => {
      for (const slice of [4096, 65_537, 5_242_880])
        expect(await hash(new Blob([data]), slice)).toBe(expected);
      expect(await hash(new Blob([]))).toBe("d41d8cd98f00b204e9800998ecf8427e");
    });
  });

  it("reads slices of at most 1 MiB and frees each once hashed, where buffers can be detached", async () => {
    // The buffers Node's Blob gives come from Node's own realm, not the test's.
    const sample = await new Blob([]).arrayBuffer();
    const readBuffer = Object.getOwnPropertyDescriptor(Blob.prototype, "arrayBuffer")!;
    const read: ArrayBuffer[] = [];
    Object.defineProperty(Blob.prototype, "arrayBuffer", {
      configurable: true,
      async value(this: Blob) {
        const buffer = (await readBuffer.value.call(this)) as ArrayBuffer;
        read.push(buffer);
        return buffer;
      },
    });
    try {
      const data = bytes(2_600_000, 5);
      const expected = createHash("md5").update(data).digest("hex");
      await withBufferTransfer(sample, () =>
        withoutByteStreams(async (hash) => {
          expect(await hash(new Blob([data]), 5_242_880)).toBe(expected);
        }),
      );
      expect(read.map((buffer) => buffer.byteLength)).toEqual([0, 0, 0]);
    } finally {
      Object.defineProperty(Blob.prototype, "arrayBuffer", readBuffer);
    }
  });

  it("fails with the read failure's text, and stops when its signal is raised", async () => {
    const broken = {
      size: 10,
      stream: () =>
        new ReadableStream({ type: "bytes", pull: (controller) => controller.error(new Error("gone")) }),
    } as unknown as Blob;
    await expect(md5OfBlob(broken)).rejects.toThrow(TRANSFER_HTTP_MESSAGES.readFailed);
    const controller = new AbortController();
    controller.abort();
    await expect(md5OfBlob(new Blob([bytes(10, 1)]), 4, controller.signal)).rejects.toThrow();
  });
});
