// The voice picker benchmark's page side, run inside our binary's page: 1,000 cloud voices in
// the voice store (languages, genders and tags mixed, the book's language offered by none so that
// all rows show), the picker mounted; opening it, switching from an empty tab back to the voices,
// and choosing a gender filter, each timed to the second animation frame after the action,
// against the same rows as plain elements rendered by React in the same page (mount, empty to
// full, full to the filtered half).
import { App as AntdApp } from "antd";
import { createElement, type ReactElement } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { setCloneListFetcher } from "../src/tts/voices/clones";
import { setVoiceListFetcher } from "../src/tts/voices/list";
import { offeredVoices, type OfferedVoice } from "../src/tts/voices/shape";
import { useVoiceStore, type CloudVoice } from "../src/tts/voices/store";
import { VoicePicker } from "../src/tts/voices/VoicePicker";
import { useReadAloudStatusStore } from "../src/tts/statusStore";
import { median, nextFrame } from "./benchPageTools";

const COUNT = 1_000;
const LANGS = ["en-US", "zh-CN", "fr-FR", "de-DE", "ja-JP"];
const TEXTURES = ["warm", "calm", "bright", "deep", "soft", "clear"];
const SCENES = ["news", "novel", "chat", "ads"];

const cloud: CloudVoice[] = Array.from({ length: COUNT }, (_, i) => ({
  id: i + 1,
  name: `Voice ${i + 1}`,
  voiceEngine: `engine-${i + 1}`,
  lang: LANGS[i % LANGS.length]!,
  voiceType: "PUBLIC",
  gender: i % 2 ? "male" : "female",
  textureTags: [TEXTURES[i % TEXTURES.length]!, TEXTURES[(i + 3) % TEXTURES.length]!],
  sceneTags: SCENES[i % SCENES.length],
}));

let root: Root | null = null;
let host: HTMLDivElement | null = null;

function box(): HTMLDivElement {
  const element = document.createElement("div");
  Object.assign(element.style, {
    position: "fixed",
    left: "0",
    top: "0",
    width: "360px",
    zIndex: "1000",
    background: "#fff",
  });
  document.body.append(element);
  return element;
}

const rowCount = () => host!.querySelectorAll('[data-testid="voice-row"]').length;

async function settle(): Promise<number> {
  await nextFrame();
  return nextFrame();
}

async function timed(action: () => void, done: () => boolean): Promise<number> {
  const start = performance.now();
  action();
  while (!done()) await nextFrame();
  await settle();
  return performance.now() - start;
}

function plainRows(voices: readonly OfferedVoice[]): ReactElement {
  return createElement(
    "div",
    { style: { maxHeight: 360, overflowY: "auto" } },
    voices.map((v) =>
      createElement(
        "div",
        { key: v.id, "data-testid": "voice-row", style: { display: "flex", gap: 8, padding: "4px 8px" } },
        createElement("span", { style: { width: 28 } }),
        createElement(
          "span",
          { style: { flex: 1 } },
          createElement("span", { style: { display: "block" } }, v.name),
          createElement("span", { style: { fontSize: 12 } }, v.lang),
        ),
      ),
    ),
  );
}

function openGenderFilter(): Promise<void> {
  const selects = host!.querySelectorAll<HTMLElement>(".ant-select");
  // Language, then gender.
  const gender = selects[1]!;
  gender.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
  return new Promise((resolve) => {
    const look = () =>
      document.querySelector(".ant-select-item-option") ? resolve() : requestAnimationFrame(look);
    look();
  });
}

const voicePickerBench = {
  setUp(): void {
    setVoiceListFetcher(async () => ({ code: 0, data: cloud }));
    setCloneListFetcher(async () => ({ code: 0, data: [] }));
    useVoiceStore.setState({
      edgeVoices: cloud,
      edgeLoaded: true,
      edgeOk: true,
      webVoices: [],
      webLoaded: true,
    });
    useReadAloudStatusStore.getState().setBookLang("bench", "xx", false);
  },

  /** One round: picker open, tab switch, filter; then the same rows plain. */
  async round() {
    const picker = () =>
      createElement(
        AntdApp,
        null,
        createElement(VoicePicker, { bookKey: "bench", selected: null, onChoose: () => undefined }),
      );
    host = box();
    root = createRoot(host);
    const open = await timed(
      () => flushSync(() => root!.render(picker())),
      () => rowCount() === COUNT,
    );
    const tabOf = (key: string) => host!.querySelector<HTMLElement>(`[data-testid="voice-tab-${key}"]`)!;
    await timed(
      () => tabOf("favorite").click(),
      () => rowCount() === 0,
    );
    const tab = await timed(
      () => tabOf("plaza").click(),
      () => rowCount() === COUNT,
    );
    await openGenderFilter();
    const male = [...document.querySelectorAll<HTMLElement>(".ant-select-item-option")].find(
      (e) => e.getAttribute("title") === "Male" || e.textContent === "Male",
    )!;
    const filter = await timed(
      () => male.click(),
      () => rowCount() === COUNT / 2,
    );
    root.unmount();
    host.remove();

    const rows = offeredVoices(cloud, [], []);
    host = box();
    root = createRoot(host);
    const plainOpen = await timed(
      () => flushSync(() => root!.render(plainRows(rows))),
      () => rowCount() === COUNT,
    );
    flushSync(() => root!.render(plainRows([])));
    await settle();
    const plainTab = await timed(
      () => flushSync(() => root!.render(plainRows(rows))),
      () => rowCount() === COUNT,
    );
    const half = rows.filter((v) => v.gender === "male");
    const plainFilter = await timed(
      () => flushSync(() => root!.render(plainRows(half))),
      () => rowCount() === COUNT / 2,
    );
    root.unmount();
    host.remove();
    document.querySelectorAll(".ant-select-dropdown").forEach((e) => e.remove());
    return { open, tab, filter, plainOpen, plainTab, plainFilter };
  },

  median,
};

(window as unknown as { voicePickerBench: typeof voicePickerBench }).voicePickerBench = voicePickerBench;
