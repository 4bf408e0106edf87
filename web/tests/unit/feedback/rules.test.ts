import { describe, expect, it } from "vitest";
import { canSubmit, checkBatch, checkFile, isSvg, uploadPercent } from "@/services/feedback/attachments";
import {
  clampPaging,
  formatMessageTime,
  formatTimeLeft,
  mergeMessages,
  normalizeMessage,
  normalizePage,
  normalizeTicket,
  sniffMediaType,
  ticketRelativeTime,
  type FeedbackMessage,
} from "@/services/feedback/messages";

const MiB = 1_048_576;

describe("attachment rules", () => {
  it.each([
    [
      { name: "shot.png", type: "image/png", size: 12 * MiB },
      { ok: false, warning: "str_feedback_attach_oversized" },
    ],
    [
      { name: "clip.mp4", type: "video/mp4", size: 12 * MiB },
      { ok: true, kind: "video" },
    ],
    [
      { name: "clip.mp4", type: "video/mp4", size: 101 * MiB },
      { ok: false, warning: "str_feedback_attach_oversized" },
    ],
    [
      { name: "photo.webp", type: "", size: 10 },
      { ok: true, kind: "image" },
    ],
    [
      { name: "movie.MKV", type: "", size: 10 },
      { ok: true, kind: "video" },
    ],
    [
      { name: "photo.heic", type: "image/heic", size: 10 },
      { ok: false, warning: "str_feedback_image_format_unsupported" },
    ],
    [
      { name: "scan.tiff", type: "", size: 10 },
      { ok: false, warning: "str_feedback_image_format_unsupported" },
    ],
    [
      { name: "art.svgz", type: "", size: 10 },
      { ok: false, warning: "str_feedback_image_format_unsupported" },
    ],
    [
      { name: "notes.pdf", type: "application/pdf", size: 10 },
      { ok: false, warning: "str_feedback_attach_only_image" },
    ],
    [
      { name: "noext", type: "", size: 10 },
      { ok: false, warning: "str_feedback_attach_only_image" },
    ],
  ])("%o", (file, verdict) => expect(checkFile(file)).toMatchObject(verdict));

  it.each([
    [{ name: "a.svg", type: "" }, true],
    [{ name: "a", type: "image/svg+xml" }, true],
    [{ name: "a", type: "image/svg" }, true],
    [{ name: "a.png", type: "image/png" }, false],
  ])("svg %o is %s", (file, svg) => expect(isSvg({ ...file, size: 1 })).toBe(svg));

  it("nine attachments plus one more are refused together; the total is held at 200 MiB", () => {
    const one = { size: 1 };
    expect(checkBatch(Array(8).fill(one), [one])).toEqual({ ok: true });
    expect(checkBatch(Array(8).fill(one), [one, one])).toEqual({
      ok: false,
      warning: "str_feedback_attach_max_image",
      n: 9,
    });
    expect(checkBatch([{ size: 150 * MiB }], [{ size: 60 * MiB }])).toEqual({
      ok: false,
      warning: "str_feedback_attach_total_oversize",
      size: "200.0 MB",
    });
  });

  it.each([
    ["text and done uploads", "hi", [{ size: 1, uploadStatus: "done", uploadId: "u" }], false, true],
    ["blank text", "  ", [], false, false],
    ["201 characters", "x".repeat(201), [], false, false],
    ["submitting", "hi", [], true, false],
    ["pending upload", "hi", [{ size: 1, uploadStatus: "pending" }], false, false],
    ["failed upload", "hi", [{ size: 1, uploadStatus: "error" }], false, false],
    ["done without id", "hi", [{ size: 1, uploadStatus: "done" }], false, false],
  ] as const)("submit with %s: %s", (_name, text, attachments, submitting, allowed) =>
    expect(canSubmit(text, attachments, submitting)).toBe(allowed),
  );

  it("upload progress holds at 99 until the upload returns", () => {
    expect(uploadPercent(5, 10)).toBe(50);
    expect(uploadPercent(10, 10)).toBe(99);
    expect(uploadPercent(1, 0)).toBe(0);
  });
});

const at = (minutes: number) => 1_700_000_000_000 + minutes * 60_000;
const msg = (id: string, type: FeedbackMessage["type"], minutes: number, sender: "USER" | "AGENT" = "USER") =>
  normalizeMessage({ messageId: id, type, clientSendTime: at(minutes), senderType: sender, content: {} });

describe("message merge", () => {
  const ids = (entries: FeedbackMessage[]) =>
    entries.map((entry) => [entry.messageId, (entry.subContent ?? []).map((sub) => sub.messageId)]);

  it.each([
    ["an image 5 minutes after the text joins it", [msg("t", "TXT", 0), msg("i", "IMG", 5)], [["t", ["i"]]]],
    [
      "an image 11 minutes later stands alone",
      [msg("t", "TXT", 0), msg("i", "IMG", 11)],
      [
        ["t", []],
        ["i", []],
      ],
    ],
    [
      "another sender's image stays apart",
      [msg("t", "TXT", 0), msg("i", "IMG", 1, "AGENT")],
      [
        ["t", []],
        ["i", []],
      ],
    ],
    [
      "media follows the host of earlier media within 10 minutes",
      [msg("t", "TXT", 0), msg("i1", "IMG", 9), msg("i2", "VIDEO", 18)],
      [["t", ["i1", "i2"]]],
    ],
    [
      "the nearest text wins",
      [msg("t1", "TXT", 0), msg("t2", "TXT", 8), msg("i", "IMG", 7)],
      [
        ["t1", []],
        ["t2", ["i"]],
      ],
    ],
  ])("%s", (_name, messages, expected) => expect(ids(mergeMessages([], messages))).toEqual(expected));

  it("merging again with duplicates and merged entries keeps one of each, in send order", () => {
    const first = mergeMessages([], [msg("t", "TXT", 0), msg("i", "IMG", 2)]);
    const again = mergeMessages(first, [msg("i", "IMG", 2), msg("a", "TXT", -5, "AGENT")]);
    expect(ids(again)).toEqual([
      ["a", []],
      ["t", ["i"]],
    ]);
  });

  it("normalises types, senders, numbers and back-ticked file URLs", () => {
    expect(
      normalizeMessage({
        messageId: "m",
        type: "AUDIO",
        senderType: "BOT",
        fileUrl: " `https://cdn/x.png` ",
      }),
    ).toMatchObject({ type: "TXT", senderType: "USER", clientSendTime: 0, fileUrl: "https://cdn/x.png" });
    expect(normalizeTicket({ ticketId: 7, status: "PENDING" })).toMatchObject({
      ticketId: "7",
      status: "OPEN",
      unreadCount: 0,
    });
  });

  it.each([
    [{ items: [{}, {}], total_count: 12 }, 2, { totalCount: 12, hasMore: true }],
    [{ items: [{}], totalCount: 1 }, 2, { totalCount: 1, hasMore: false }],
    [{ items: [{}, {}], hasMore: false }, 2, { hasMore: false }],
    [null, 2, { items: [], hasMore: false }],
  ])("page %o", (raw, size, expected) =>
    expect(normalizePage(raw, normalizeTicket, 1, size)).toMatchObject(expected),
  );
});

describe("times and paging", () => {
  it("seconds and milliseconds show the same date", () => {
    expect(formatMessageTime(1_700_000_000)).toBe(formatMessageTime(1_700_000_000_000));
    expect(formatMessageTime(new Date(2026, 2, 4, 5, 6).getTime())).toBe("2026.03.04  05:06");
  });

  it.each([
    [75, 0, "01:15"],
    [75, 14.2, "01:01"],
    [3_600, 0, "60:00"],
    [9, 9, "00:00"],
    [Number.NaN, 0, null],
    [Number.POSITIVE_INFINITY, 0, null],
  ])("a video of %d s at %d s has %s left", (duration, at, expected) =>
    expect(formatTimeLeft(duration, at)).toBe(expected),
  );

  const ticket = (lastMessageTime: number) =>
    normalizeTicket({ ticketId: "t", lastMessageTime, updatedAt: 1, createdAt: 1 });
  const now = new Date(2026, 11, 16, 12, 0).getTime();
  it.each([
    [now - 30_000, { key: "str_feedback_just_now" }],
    [now - 5 * 60_000, { key: "str_feedback_minutes_ago", n: 5 }],
    [now - 3 * 3_600_000, { key: "str_feedback_hours_ago", n: 3 }],
    [now - 29 * 86_400_000, { key: "str_feedback_days_ago", n: 29 }],
    [new Date(2026, 0, 2).getTime(), { date: "2026.01.02" }],
  ])("relative time of %d", (time, expected) =>
    expect(ticketRelativeTime(ticket(time), now)).toEqual(expected),
  );

  it.each([
    [undefined, undefined, 20, { page: 1, size: 20 }],
    [0, 0, 10, { page: 1, size: 1 }],
    [-3, 500, 10, { page: 1, size: 100 }],
    [2 ** 60, 5.7, 10, { page: Number.MAX_SAFE_INTEGER, size: 5 }],
    ["x", "y", 10, { page: 1, size: 10 }],
  ])("clamps page %s size %s", (page, size, fallback, expected) =>
    expect(clampPaging(page, size, fallback)).toEqual(expected),
  );
});

describe("media sniffing", () => {
  const bytes = (...parts: (string | number[])[]) =>
    new Uint8Array(
      parts.flatMap((part) => (typeof part === "string" ? [...part].map((c) => c.charCodeAt(0)) : part)),
    );
  it.each([
    ["image/png", bytes("x"), "image", "image/png"],
    [null, bytes([0x89], "PNG"), "image", "image/png"],
    ["application/octet-stream", bytes([0xff, 0xd8, 0xff]), "image", "image/jpeg"],
    [null, bytes("GIF89a"), "image", "image/gif"],
    [null, bytes("RIFF", [0, 0, 0, 0], "WEBP"), "image", "image/webp"],
    [null, bytes([0, 0, 0, 0x18], "ftypavif"), "image", "image/avif"],
    [null, bytes([0, 0, 0, 0x18], "ftypisom"), "video", "video/mp4"],
    [null, bytes([0x1a, 0x45, 0xdf, 0xa3]), "video", "video/webm"],
    ["image/svg+xml", bytes("<svg onload=alert(1)>"), "image", "application/octet-stream"],
    ["text/html", bytes("<html><script>"), "image", "application/octet-stream"],
  ] as const)("%s %o as %s is %s", (declared, data, kind, type) =>
    expect(sniffMediaType(declared, data, kind)).toBe(type),
  );
});
