// @vitest-environment node
// The upload queue against the paired-upload stand-in, through the real HTTP client: what each
// answer of init does, resuming, cancelling, the refusals that end the session, and the lists.
import { createHash } from "node:crypto";
import { afterEach, describe, expect, it } from "vitest";
import { pairedUploadApi } from "@/app/pairedUpload/api";
import { BOOK_UPLOAD, FONT_UPLOAD, type PairedUploadConfig } from "@/app/pairedUpload/config";
import { PairedUploadController, type Notice, type PairedState } from "@/app/pairedUpload/queue";
import { CHUNK_SIZE } from "@/app/pairedUpload/rules";
import { createHttpClient } from "@/services/httpClient";
import { createPairedUploadService, pairedTransport } from "../../support/pairedUploadService";

const MiB = CHUNK_SIZE;
const bytesOf = (size: number, seed: number) => {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + seed * 7) & 0xff;
  return bytes;
};
const fileOf = (name: string, bytes: Buffer) => new File([new Uint8Array(bytes)], name);
const md5 = (bytes: Buffer) => createHash("md5").update(bytes).digest("hex");

let controller: PairedUploadController | undefined;
afterEach(() => controller?.dispose());

function until(what: string, test: () => boolean, timeoutMs = 10_000): Promise<void> {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const check = () => {
      if (test()) return resolve();
      if (Date.now() - started > timeoutMs) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(check, 5);
    };
    check();
  });
}

async function paired(config: PairedUploadConfig = BOOK_UPLOAD) {
  const service = createPairedUploadService();
  const session = service.openSession({ importType: config.importType ?? null });
  const notices: Notice[] = [];
  controller = new PairedUploadController({
    config,
    api: pairedUploadApi(createHttpClient({ transport: pairedTransport(service) })),
    notify: (notice) => notices.push(notice),
    webClientId: () => "web-visitor-1",
  });
  expect(await controller.connect(session.code)).toBe(true);
  const state = (): PairedState => controller!.getState();
  const statuses = () => Object.fromEntries(state().entries.map((e) => [e.name, e.status]));
  const settled = () => state().entries.every((e) => e.status === "success" || e.status === "failed");
  return { service, session, notices, controller, state, statuses, settled };
}

describe("the upload queue", () => {
  it("pairs with the visitor id and the page's import type, and says how long the session lasts", async () => {
    const { service, notices } = await paired(FONT_UPLOAD);
    expect(service.of("bind")[0]!.body).toEqual({
      pairingCode: expect.stringMatching(/^\d{6}$/),
      webClientId: "web-visitor-1",
      importType: "FONT",
    });
    expect(notices).toEqual([
      {
        type: "success",
        key: "web_import_connected_countdown",
        values: { time: "10分钟" },
        duration: 4,
      },
    ]);
  });

  it("sends three files one at a time, oldest first, whose bytes the service assembles", async () => {
    const { service, controller, state, settled } = await paired();
    const files = [bytesOf(2 * MiB + 5, 1), bytesOf(10, 2), bytesOf(MiB, 3)];
    controller.addFiles(files.map((bytes, i) => fileOf(`b${i}.epub`, bytes)));
    // New ones at the top, in reverse order of choice.
    expect(state().entries.map((e) => e.name)).toEqual(["b2.epub", "b1.epub", "b0.epub"]);
    await until("the uploads", settled);
    expect(state().entries.map((e) => [e.status, e.progress])).toEqual([
      ["success", 100],
      ["success", 100],
      ["success", 100],
    ]);
    const inits = service.of("init").map((r) => r.body);
    expect(inits.map((b) => b.fileName)).toEqual(["b0.epub", "b1.epub", "b2.epub"]);
    expect(inits[0]).toMatchObject({
      fileSize: 2 * MiB + 5,
      fileHash: md5(files[0]!),
      ext: "epub",
      bizType: "BOOK",
      chunkSize: MiB,
      totalChunks: 3,
    });
    // One at a time: every file's steps end before the next one's init.
    expect(service.requests.map((r) => r.step).join(" ")).toBe(
      "bind init chunk chunk chunk commit init chunk commit init chunk commit",
    );
    const ids = service.of("commit").map((r) => r.transferId!);
    ids.forEach((id, i) => expect(service.bytesOf(id).equals(files[i]!)).toBe(true));
    expect(service.of("chunk")[0]!.body).toEqual({
      bindToken: expect.stringMatching(/^bind-/),
      sessionId: expect.stringMatching(/^s-/),
    });
  });

  it.each([
    ["a file the session holds (status 2) commits without a chunk", "held", [] as number[]],
    ["a broken-off transfer resumes at the index the service names", "partial", [1, 2, 3]],
    ["a transfer whose last chunk is held commits at once", "complete", [] as number[]],
  ])("%s", async (_name, kind, sent) => {
    const { service, session, controller, state, settled } = await paired();
    const bytes = bytesOf(3 * MiB + 100, 4);
    if (kind === "held") service.holdFile(session.sessionId, bytes);
    if (kind === "partial") service.seedPartial(session.sessionId, "p.pdf", bytes, MiB, 2);
    if (kind === "complete") service.seedPartial(session.sessionId, "p.pdf", bytes, MiB, 4);
    controller.addFiles([fileOf("p.pdf", bytes)]);
    await until("the upload", settled);
    expect(state().entries[0]).toMatchObject({ status: "success", progress: 100 });
    expect(service.of("chunk").map((r) => r.index)).toEqual(sent);
    expect(service.of("commit")).toHaveLength(1);
    if (kind !== "held")
      expect(service.bytesOf(service.of("commit")[0]!.transferId!).equals(bytes)).toBe(true);
  });

  it("cancels the running file midway with one WEB_CANCEL and goes on with the next", async () => {
    const { service, controller, state, statuses, settled } = await paired();
    service.fault("chunk", { kind: "hold" });
    controller.addFiles([fileOf("first.epub", bytesOf(2 * MiB, 5)), fileOf("second.epub", bytesOf(100, 6))]);
    await until("the held chunk", () => service.heldCount("chunk") === 1);
    const first = state().entries.find((e) => e.name === "first.epub")!;
    expect(first.status).toBe("uploading");
    await Promise.all([controller.cancel(first.id), controller.cancel(first.id)]);
    await until("the second upload", settled);
    expect(statuses()).toEqual({ "second.epub": "success" });
    const cancels = service.of("cancel");
    expect(cancels).toHaveLength(1);
    expect(cancels[0]!.body).toMatchObject({ reason: "WEB_CANCEL", bindToken: expect.any(String) });
    expect(cancels[0]!.transferId).toBe(service.of("chunk")[0]!.transferId);
    expect(service.transfer(cancels[0]!.transferId!)?.cancelled).toBe(true);
  });

  it.each([
    ["260002", { kind: "code", code: 260002, reason: "CLOSED" }],
    ["260003", { kind: "code", code: 260003 }],
  ] as const)(
    "a %s during an upload ends the session: the list and the code start over",
    async (_c, fault) => {
      const { service, controller, state, notices } = await paired();
      service.fault("chunk", fault);
      controller.addFiles([fileOf("a.epub", bytesOf(MiB + 1, 7)), fileOf("b.epub", bytesOf(10, 8))]);
      await until("the session to end", () => state().session === null);
      expect(state()).toMatchObject({ session: null, entries: [], resets: 1 });
      expect(notices.at(-1)).toEqual({ type: "error", key: "web_import_session_invalid_repair" });
      // The queue stopped: nothing was sent after the refused chunk.
      expect(service.requests.at(-1)!.step).toBe("chunk");
    },
  );

  it("marks another failure failed and goes on", async () => {
    const { service, controller, statuses, settled } = await paired();
    service.fault("commit", { kind: "code", code: 500 });
    controller.addFiles([fileOf("a.epub", bytesOf(10, 9)), fileOf("b.epub", bytesOf(20, 9))]);
    await until("both", settled);
    expect(statuses()).toEqual({ "a.epub": "failed", "b.epub": "success" });
  });

  it("lists a file once by name and size, and drops unsupported ones with the formats", async () => {
    const { controller, state, notices } = await paired(FONT_UPLOAD);
    const font = bytesOf(64, 10);
    controller.addFiles([fileOf("a.ttf", font), fileOf("a.ttf", font), fileOf("book.pdf", font)]);
    controller.addFiles([fileOf("a.ttf", font), fileOf("a.ttf", bytesOf(65, 10))]);
    expect(state().entries.map((e) => [e.name, e.size])).toEqual([
      ["a.ttf", 65],
      ["a.ttf", 64],
    ]);
    expect(notices.filter((n) => n.type === "warning")).toEqual([
      {
        type: "warning",
        key: "web_import_unsupported_warning",
        values: { formats: "ttf / otf / woff / woff2" },
      },
    ]);
  });

  it("keeps a transfer id in its own path segment", async () => {
    const { service, controller, settled } = await paired();
    service.useTransferIds("../../x", "a?b#c&d");
    const files = [bytesOf(MiB + 3, 11), bytesOf(5, 12)];
    controller.addFiles(files.map((bytes, i) => fileOf(`f${i}.txt`, bytes)));
    await until("the uploads", settled);
    expect(service.of("stray")).toEqual([]);
    expect(service.of("chunk").map((r) => [r.transferId, r.path])).toEqual([
      ["../../x", "/api/imports/web/transfers/..%2F..%2Fx/upload/chunk/0"],
      ["../../x", "/api/imports/web/transfers/..%2F..%2Fx/upload/chunk/1"],
      ["a?b#c&d", "/api/imports/web/transfers/a%3Fb%23c%26d/upload/chunk/0"],
    ]);
    expect(service.bytesOf("../../x").equals(files[0]!)).toBe(true);
  });
});
