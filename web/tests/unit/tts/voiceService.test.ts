// The voice stand-in's byte ranges (WebKit's media loader may ask a preview file in ranges).
import { describe, expect, it } from "vitest";
import { askedRange } from "../../support/voiceService";

describe("the voice stand-in's ranges", () => {
  it.each([
    [undefined, null],
    ["bytes=0-", { start: 0, end: 99 }],
    ["bytes=10-19", { start: 10, end: 19 }],
    ["bytes=90-500", { start: 90, end: 99 }],
    ["bytes=-10", { start: 90, end: 99 }],
    ["bytes=100-", "bad"],
    ["bytes=20-10", "bad"],
    ["bytes=-", "bad"],
    ["items=0-1", null],
  ])("%s of 100 bytes", (header, range) => {
    expect(askedRange(header, 100)).toEqual(range);
  });
});
