// The paired upload pages' tables: refusal texts by code and reason, the codes that end the
// session, and the size and speed texts.
import { describe, expect, it } from "vitest";
import { bindFailureText, endsSession, sizeText, speedText } from "@/app/pairedUpload/rules";

const refusal = (code: number | string, reason?: string, message = "refused") => ({
  code,
  message,
  data: reason === undefined ? null : { reason },
});

describe("pairing refusals", () => {
  it.each([
    [refusal(260001, "INVALID"), { key: "web_import_bind_invalid" }],
    [refusal(260001, "EXPIRED"), { key: "web_import_bind_expired" }],
    [refusal("260001", "USED"), { key: "web_import_bind_used" }],
    [refusal(260001, "RATE_LIMITED"), { key: "web_import_bind_rate_limited" }],
    [refusal(260001, "SOMETHING"), { key: "web_import_bind_unavailable" }],
    [refusal(260001), { key: "web_import_bind_unavailable" }],
    [refusal(260002, "NOT_FOUND_OR_EXPIRED"), { key: "web_import_session_not_found_or_expired" }],
    [refusal(260002, "CLOSED"), { key: "web_import_session_closed" }],
    [refusal("260002", "ALREADY_BOUND"), { key: "web_import_session_already_bound" }],
    [refusal(260002, "INVALID"), { key: "web_import_session_unavailable" }],
    [refusal(500, undefined, "Service busy"), { text: "Service busy" }],
    [refusal(500, undefined, ""), { key: "web_import_connect_failed" }],
    [new Error("Network Error: You are offline"), { text: "Network Error: You are offline" }],
    [
      Object.assign(new Error("Request failed with status code 429"), {
        status: 429,
        response: { status: 429, data: refusal(260001, "RATE_LIMITED") },
      }),
      { key: "web_import_bind_rate_limited" },
    ],
    [undefined, { key: "web_import_connect_failed" }],
  ])("%j shows %j", (error, shown) => {
    expect(bindFailureText(error)).toEqual(shown);
  });

  it.each([
    [refusal(260002, "CLOSED"), true],
    [refusal("260003"), true],
    [refusal(260001, "INVALID"), false],
    [refusal(500), false],
    [new Error("x"), false],
    [
      Object.assign(new Error("Request failed with status code 403"), {
        status: 403,
        response: { status: 403, data: refusal(260003) },
      }),
      true,
    ],
  ])("%j ends the session: %s", (error, ends) => {
    expect(endsSession(error)).toBe(ends);
  });
});

describe("size and speed texts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1024, "1.0 MB"],
    [50 * 1024 * 1024 + 300 * 1024, "50.3 MB"],
    [1.5 * 1024 ** 3, "1.50 GB"],
    [2.25 * 1024 ** 4, "2.25 TB"],
  ])("a size of %d bytes is %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    [0, "-"],
    [-5, "-"],
    [Number.NaN, "-"],
    [Infinity, "-"],
    [512.4, "512 B/s"],
    [1024, "1 KB/s"],
    [300 * 1024 + 600, "301 KB/s"],
    [1024 * 1024, "1.00 MB/s"],
    [12.345 * 1024 * 1024, "12.35 MB/s"],
  ])("a speed of %d bytes per second is %s", (speed, text) => {
    expect(speedText(speed)).toBe(text);
  });
});
