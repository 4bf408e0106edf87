// Books for the tests of the view's search, read-aloud visibility and media overlays.
import { buildEpub, paragraphs, xhtml } from "./epub";

/** Three chapters; "café" in its spellings, and words that only begin with it. */
export const searchBook = () =>
  buildEpub({
    title: "Search",
    chapters: [
      { id: "c1", title: "One", body: `<p id="a">A Café by the river.</p><p>The cafeteria was shut.</p>` },
      { id: "c2", title: "Two", body: `<p>Nothing to find here.</p>` },
      { id: "c3", title: "Three", body: `<p>cafe, CAFE and ca<em>fé</em>.</p>\n${paragraphs(30, 40)}` },
    ],
  });

/** One long chapter of short paragraphs (many pages) and a second one; `rtl` lays it right to left. */
export const longBook = (rtl: boolean) =>
  buildEpub({
    title: "Long",
    language: rtl ? "ar" : "en",
    direction: rtl ? "rtl" : "ltr",
    chapters: [
      { id: "c1", title: "One", body: paragraphs(80, 14) },
      { id: "c2", title: "Two", body: paragraphs(3, 14, "Next") },
    ],
  });

/** A WAV file of 8-bit mono silence at 8,000 samples a second. */
export function silentWav(seconds: number): Uint8Array {
  const samples = Math.round(seconds * 8000);
  const bytes = new Uint8Array(44 + samples);
  const view = new DataView(bytes.buffer);
  const text = (at: number, value: string) => [...value].forEach((c, i) => (bytes[at + i] = c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + samples, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, 8000, true);
  view.setUint32(28, 8000, true);
  view.setUint16(32, 1, true);
  view.setUint16(34, 8, true);
  text(36, "data");
  view.setUint32(40, samples, true);
  bytes.fill(0x80, 44);
  return bytes;
}

export const OVERLAY_ACTIVE = "mo-active";
export const OVERLAY_PLAYING = "mo-playing";
export const OVERLAY_IDS = ["s0", "s1", "s2"];

/** A chapter whose media overlay reads its three paragraphs from one silent WAV, 0.6 s each. */
export function overlayBook(): Promise<Uint8Array> {
  const pars = OVERLAY_IDS.map(
    (id, i) =>
      `<par><text src="c1.xhtml#${id}"/><audio src="audio/silence.wav" clipBegin="${(i * 0.6).toFixed(1)}s" clipEnd="${((i + 1) * 0.6).toFixed(1)}s"/></par>`,
  ).join("");
  const smil = `<?xml version="1.0" encoding="UTF-8"?>
<smil xmlns="http://www.w3.org/ns/SMIL" xmlns:epub="http://www.idpf.org/2007/ops" version="3.0"><body><seq>${pars}</seq></body></smil>`;
  const body = OVERLAY_IDS.map((id, i) => `<p id="${id}">Spoken sentence number ${i}.</p>`).join("");
  return buildEpub({
    title: "Overlay",
    chapters: [],
    metadata: `<meta property="media:active-class">${OVERLAY_ACTIVE}</meta><meta property="media:playback-active-class">${OVERLAY_PLAYING}</meta><meta property="media:duration">0:00:01.8</meta>`,
    extras: [
      {
        id: "c1",
        href: "c1.xhtml",
        mediaType: "application/xhtml+xml",
        data: xhtml({ title: "One", body }),
        mediaOverlay: "smil1",
      },
      { id: "smil1", href: "c1.smil", mediaType: "application/smil+xml", data: smil },
      { id: "wav", href: "audio/silence.wav", mediaType: "audio/wav", data: silentWav(2) },
    ],
    spineExtra: `<itemref idref="c1"/>`,
  });
}
