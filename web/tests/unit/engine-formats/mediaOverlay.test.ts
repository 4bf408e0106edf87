import "../../support/nodeBlob";
import { describe, expect, it } from "vitest";
import {
  connectMediaOverlay,
  MediaOverlay,
  parseClock,
  parseSMIL,
  type AudioLike,
  type OverlayBook,
} from "@/engine/mediaOverlay";

class FakeAudio extends EventTarget implements AudioLike {
  src = "";
  currentTime = 0;
  volume = 1;
  playbackRate = 1;
  playing = false;
  async play() {
    this.playing = true;
  }
  pause() {
    this.playing = false;
  }
  at(t: number) {
    this.currentTime = t;
    this.dispatchEvent(new Event("timeupdate"));
  }
}

const smil = (pars: [string, string, string, string][]) =>
  `<smil xmlns="http://www.w3.org/ns/SMIL" version="3.0"><body>${pars
    .map(
      ([text, audio, b, e]) =>
        `<par><text src="${text}"/><audio src="${audio}" clipBegin="${b}" clipEnd="${e}"/></par>`,
    )
    .join("")}</body></smil>`;

function setup() {
  const files: Record<string, string> = {
    "OEBPS/c1.smil": smil([
      ["c1.xhtml#p1", "audio/a.wav", "0s", "1s"],
      ["c1.xhtml#p2", "audio/a.wav", "1s", "2.5s"],
      ["c1.xhtml#p3", "audio/b.wav", "00:00:00.000", "0:01"],
    ]),
    "OEBPS/c3.smil": smil([["c3.xhtml#q1", "audio/a.wav", "0ms", "500ms"]]),
  };
  const book: OverlayBook = {
    sections: [
      { mediaOverlay: { href: "OEBPS/c1.smil" } },
      { mediaOverlay: null },
      { mediaOverlay: { href: "OEBPS/c3.smil" } },
    ],
    loadText: async (href) => files[href] ?? null,
    loadBlob: async (href) => (href.endsWith(".wav") ? new Blob(["RIFF"], { type: "audio/wav" }) : null),
    inSection: (text, index) => text.startsWith(`OEBPS/c${index + 1}.xhtml`),
  };
  const audios: FakeAudio[] = [];
  const overlay = new MediaOverlay(book, () => {
    const audio = new FakeAudio();
    audios.push(audio);
    return audio;
  });
  const events: string[] = [];
  for (const type of ["highlight", "unhighlight", "error", "finish"])
    overlay.addEventListener(type, (e) =>
      events.push(`${type} ${(e as CustomEvent).detail?.text ?? (e as CustomEvent).detail ?? ""}`.trim()),
    );
  return { overlay, audios, events };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("media overlays", () => {
  it.each([
    ["1.5s", 1.5],
    ["1500ms", 1.5],
    ["2min", 120],
    ["0:01:02.5", 62.5],
    ["01:02", 62],
    ["3", 3],
    [null, 0],
  ])("reads the clock value %s as %d seconds", (value, seconds) => {
    expect(parseClock(value)).toBeCloseTo(seconds);
  });

  it("groups consecutive items sharing an audio file", () => {
    const groups = parseSMIL(
      smil([
        ["c1.xhtml#p1", "a.wav", "0s", "1s"],
        ["c1.xhtml#p2", "a.wav", "1s", "2s"],
        ["c1.xhtml#p3", "b.wav", "0s", "1s"],
      ]),
      "OEBPS/s/c1.smil",
    );
    expect(groups.map((g) => [g.src, g.items.map((i) => i.text)])).toEqual([
      ["OEBPS/s/a.wav", ["OEBPS/s/c1.xhtml#p1", "OEBPS/s/c1.xhtml#p2"]],
      ["OEBPS/s/b.wav", ["OEBPS/s/c1.xhtml#p3"]],
    ]);
  });

  it("highlights item by item, continues with the next group and the next section with an overlay", async () => {
    const { overlay, audios, events } = setup();
    await overlay.start(0);
    expect(audios[0]!.playing).toBe(true);
    audios[0]!.at(0.5);
    audios[0]!.at(1.2);
    audios[0]!.at(2.6);
    await flush();
    audios[1]!.at(0.2);
    audios[1]!.dispatchEvent(new Event("ended"));
    await flush();
    await flush();
    expect(events).toEqual([
      "highlight OEBPS/c1.xhtml#p1",
      "unhighlight OEBPS/c1.xhtml#p1",
      "highlight OEBPS/c1.xhtml#p2",
      "unhighlight OEBPS/c1.xhtml#p2",
      "highlight OEBPS/c1.xhtml#p3",
      "unhighlight OEBPS/c1.xhtml#p3",
      "highlight OEBPS/c3.xhtml#q1",
    ]);
    await overlay.prev();
    expect(events.at(-1)).toBe("highlight OEBPS/c1.xhtml#p3");
  });

  it("reports an audio file that does not load", async () => {
    const { overlay, events } = setup();
    (overlay as unknown as { book: OverlayBook }).book.loadBlob = async () => null;
    await overlay.start(0);
    expect(events).toEqual(["error Failed to load OEBPS/audio/a.wav"]);
  });

  it("marks the highlighted element with the active classes and clears them", async () => {
    const { overlay } = setup();
    const doc = new DOMParser().parseFromString('<p id="p1">one</p><p id="p2">two</p>', "text/html");
    const gone: string[] = [];
    connectMediaOverlay(
      overlay,
      {
        goTo: async (href) => void gone.push(href),
        resolveHref: (href) => ({ index: 0, anchor: (d: Document) => d.getElementById(href.split("#")[1]!) }),
        getContents: () => [{ index: 0, doc }],
      },
      { activeClass: "active", playbackActiveClass: "playing" },
    );
    overlay.dispatchEvent(new CustomEvent("highlight", { detail: { text: "c1.xhtml#p2" } }));
    await flush();
    expect(gone).toEqual(["c1.xhtml#p2"]);
    expect(doc.getElementById("p2")!.className).toBe("active");
    expect(doc.documentElement.className).toBe("playing");
    overlay.dispatchEvent(new CustomEvent("unhighlight", { detail: { text: "c1.xhtml#p2" } }));
    expect(doc.getElementById("p2")!.className).toBe("");
    expect(doc.documentElement.className).toBe("");
  });
});
