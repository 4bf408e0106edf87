import { describe, expect, it } from "vitest";
import { openPreview, previewKey, previewReducer, type PreviewAction } from "@/services/feedback/preview";

const run = (actions: PreviewAction[], start = openPreview(0, 3)) => actions.reduce(previewReducer, start);

describe("media preview", () => {
  it.each([
    [["zoomIn", "zoomIn"], { zoom: 1.5 }],
    [Array(30).fill("zoomIn"), { zoom: 5 }],
    [Array(30).fill("zoomOut"), { zoom: 0.25 }],
    [["rotateRight", "rotateRight", "rotateLeft"], { rotation: 90 }],
    [["zoomIn", "rotateRight", "reset"], { zoom: 1, rotation: 0 }],
    [["next", "zoomIn", "next"], { index: 2, zoom: 1 }],
    [["next", "next", "next"], { index: 2 }],
    [["previous"], { index: 0 }],
  ] as [PreviewAction[], object][])("%o", (actions, expected) =>
    expect(run(actions)).toMatchObject(expected),
  );

  it.each([
    ["+", true, "zoomIn"],
    ["=", true, "zoomIn"],
    ["-", true, "zoomOut"],
    ["_", true, "zoomOut"],
    ["q", true, "rotateLeft"],
    ["e", true, "rotateRight"],
    ["0", true, "reset"],
    ["+", false, null],
    ["ArrowRight", false, "next"],
    ["Escape", false, "close"],
  ])("key %s (image %s) is %s", (key, image, action) => expect(previewKey(key, image)).toBe(action));
});
