import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { activateFont, FACES_ELEMENT_PREFIX } from "@/reader/fonts/activation";
import { closeFontDatabase, FONT_DATABASE, type FontDisplayState } from "@/reader/fonts/fontDatabase";
import type { FontSource } from "@/reader/fonts/fontList";

const FAMILY = "霞鹜文楷";
const SOURCE: FontSource = {
  family: FAMILY,
  url: "https://static.test/wk.ttf",
  format: "truetype",
  primary: true,
};
const fontFile = (status = 200) =>
  vi.fn(async () => new Response(status === 200 ? new Uint8Array(64) : "missing", { status }));

let load: ReturnType<typeof vi.fn>;
beforeEach(async () => {
  await closeFontDatabase();
  await new Promise((resolve) => {
    const request = indexedDB.deleteDatabase(FONT_DATABASE);
    request.onsuccess = request.onerror = resolve;
  });
  load = vi.fn(async () => [{}]);
  Object.defineProperty(document, "fonts", { value: { load }, configurable: true });
  vi.spyOn(URL, "createObjectURL").mockImplementation(() => "blob:font");
  document.head.replaceChildren();
});
afterEach(() => vi.restoreAllMocks());

describe("activating a family", () => {
  it("downloads once for calls made while it runs, mounts its faces once with the nonce and loads it", async () => {
    const fetch = fontFile();
    const states: FontDisplayState[] = [];
    const options = { sources: [SOURCE], nonce: "n0nce", fetch };
    const first = activateFont(FAMILY, [document], (s) => states.push(s), options);
    const again = activateFont(FAMILY, [document], () => {}, options);
    expect(again).toBe(first);
    await first;
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(states[0]).toEqual({ status: "downloading", progress: 0 });
    expect(states.slice(-3)).toEqual([
      { status: "cached", progress: 100, activation: "loading" },
      { status: "cached", progress: 94, activation: "loading" },
      { status: "cached", progress: 100, activation: "ready" },
    ]);
    const faces = document.head.querySelectorAll(`style[id^="${FACES_ELEMENT_PREFIX}"]`);
    expect(faces).toHaveLength(1);
    expect(faces[0]!.getAttribute("nonce")).toBe("n0nce");
    expect(faces[0]!.textContent).toContain('url("blob:font") format("truetype")');
    expect(load).toHaveBeenCalledWith(`16px "${FAMILY}"`);

    await activateFont(FAMILY, [document], () => {}, options);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(document.head.querySelectorAll("style")).toHaveLength(1);
  });

  it.each([
    ["a parse time-out", () => new Promise(() => {}), "parse", `Font load timed out: ${FAMILY}`],
    ["no face", async () => [], "parse", `Font face unavailable: ${FAMILY}`],
  ])("%s fails its stage with the file kept", async (_name, loader, stage, message) => {
    load.mockImplementation(loader);
    const states: FontDisplayState[] = [];
    await expect(
      activateFont(FAMILY, [document], (s) => states.push(s), {
        sources: [SOURCE],
        fetch: fontFile(),
        timeoutMs: 20,
      }),
    ).rejects.toMatchObject({ stage, message });
    expect(states.at(-1)).toEqual({ status: "cached", progress: 100, activation: "error" });
  });

  it("a failed download shows the error and nothing is mounted", async () => {
    const states: FontDisplayState[] = [];
    await expect(
      activateFont(FAMILY, [document], (s) => states.push(s), { sources: [SOURCE], fetch: fontFile(404) }),
    ).rejects.toMatchObject({ stage: "download", message: "Font HTTP status: 404" });
    expect(states.at(-1)).toEqual({ status: "error", progress: 0 });
    expect(document.head.querySelectorAll("style")).toHaveLength(0);
  });

  it("a family that is not downloadable needs nothing", async () => {
    const states: FontDisplayState[] = [];
    await activateFont("Georgia", [document], (s) => states.push(s), {
      sources: [SOURCE],
      fetch: fontFile(),
    });
    expect(states).toEqual([]);
  });
});
