// The media-overlay player: a section's SMIL document read into groups of consecutive `par` items
// sharing one audio file, played through an audio element while "highlight" and "unhighlight"
// follow the current item; and the view's side, which marks the item's element with the book's
// active classes. The audio element comes from a factory so tests can hold time still.
import type { Resolved } from "./types";

export const SMIL_NS = "http://www.w3.org/ns/SMIL";
export const FAILED_TO_LOAD = "Failed to load";

export interface OverlayItem {
  text: string;
  begin: number;
  end: number;
}

export interface OverlayGroup {
  src: string;
  items: OverlayItem[];
}

export interface OverlayBook {
  sections: { mediaOverlay?: { href: string } | null }[];
  loadText(href: string): Promise<string | null>;
  loadBlob(href: string): Promise<Blob | null>;
  /** Whether an item's text target lies in section `index`. */
  inSection(text: string, index: number): boolean | Promise<boolean>;
}

export interface AudioLike extends EventTarget {
  src: string;
  currentTime: number;
  volume: number;
  playbackRate: number;
  play(): Promise<void>;
  pause(): void;
}

/** A SMIL clock value in seconds: "h:mm:ss.f", "mm:ss.f", or a count with h, min, s or ms. */
export function parseClock(value: string | null): number {
  if (!value) return 0;
  const text = value.trim();
  const parts = text.split(":");
  if (parts.length > 1) return parts.reduce((total, part) => total * 60 + Number(part), 0);
  const match = /^([\d.]+)\s*(h|min|s|ms)?$/.exec(text);
  if (!match) return 0;
  const n = Number(match[1]);
  return { h: n * 3600, min: n * 60, s: n, ms: n / 1000 }[match[2] ?? "s"] ?? n;
}

const resolvePath = (href: string, base: string) => {
  const url = new URL(href, `http://book.invalid/${base}`);
  return decodeURIComponent(url.pathname.slice(1)) + url.hash;
};

/** Groups of consecutive `par` items sharing one audio file. */
export function parseSMIL(text: string, smilHref: string): OverlayGroup[] {
  const doc = new DOMParser().parseFromString(text, "application/xml");
  const groups: OverlayGroup[] = [];
  for (const par of doc.getElementsByTagNameNS(SMIL_NS, "par")) {
    const textElement = par.getElementsByTagNameNS(SMIL_NS, "text")[0];
    const audio = par.getElementsByTagNameNS(SMIL_NS, "audio")[0];
    if (!textElement || !audio) continue;
    const src = resolvePath(audio.getAttribute("src") ?? "", smilHref);
    const item = {
      text: resolvePath(textElement.getAttribute("src") ?? "", smilHref),
      begin: parseClock(audio.getAttribute("clipBegin")),
      end: parseClock(audio.getAttribute("clipEnd")),
    };
    const last = groups.at(-1);
    if (last?.src === src) last.items.push(item);
    else groups.push({ src, items: [item] });
  }
  return groups;
}

export class MediaOverlay extends EventTarget {
  volume = 1;
  rate = 1;
  private section = -1;
  private groups: OverlayGroup[] = [];
  private group = 0;
  private item = -1;
  // The item last highlighted: groups are replaced when another section's overlay loads.
  private shown: OverlayItem | null = null;
  private audio: AudioLike | null = null;
  private url: string | null = null;
  private audioSrc: string | null = null;
  private cache: { href: string; groups: OverlayGroup[] } | null = null;

  constructor(
    private readonly book: OverlayBook,
    private readonly createAudio: () => AudioLike = () => new Audio(),
  ) {
    super();
  }

  private emit(type: string, detail?: unknown) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  private get current(): OverlayItem | undefined {
    return this.groups[this.group]?.items[this.item];
  }

  private async load(index: number): Promise<OverlayGroup[]> {
    const href = this.book.sections[index]!.mediaOverlay!.href;
    if (this.cache?.href === href) return this.cache.groups;
    const groups = parseSMIL((await this.book.loadText(href)) ?? "", href);
    this.cache = { href, groups };
    return groups;
  }

  /** Plays from the first item of section `index` (or the next section with an overlay). */
  async start(index: number, filter: (item: OverlayItem) => boolean = () => true): Promise<void> {
    this.pause();
    let i = index;
    while (i < this.book.sections.length && !this.book.sections[i]?.mediaOverlay) i++;
    if (i >= this.book.sections.length) return void this.emit("finish");
    const groups = await this.load(i);
    this.section = i;
    this.groups = groups;
    for (const [g, group] of groups.entries())
      for (const [k, item] of group.items.entries())
        if ((await this.book.inSection(item.text, i)) && filter(item)) return this.play(g, k);
    return this.start(i + 1, filter);
  }

  private detach() {
    if (!this.audio) return;
    this.audio.pause();
    this.audio.removeEventListener("timeupdate", this.onTime);
    this.audio.removeEventListener("ended", this.onEnded);
    if (this.url) URL.revokeObjectURL(this.url);
    this.audio = null;
    this.url = null;
    this.audioSrc = null;
  }

  private async play(group: number, item: number, autoplay = true): Promise<void> {
    const target = this.groups[group];
    if (!target) return this.start(this.section + 1);
    if (!this.audio || this.audioSrc !== target.src) {
      this.detach();
      const blob = await this.book.loadBlob(target.src).catch(() => null);
      if (!blob) return void this.emit("error", `${FAILED_TO_LOAD} ${target.src}`);
      this.audio = this.createAudio();
      this.url = URL.createObjectURL(blob);
      this.audio.src = this.url;
      this.audioSrc = target.src;
      this.audio.addEventListener("timeupdate", this.onTime);
      this.audio.addEventListener("ended", this.onEnded);
    }
    this.audio.volume = this.volume;
    this.audio.playbackRate = this.rate;
    this.setItem(group, item);
    this.audio.currentTime = target.items[item]!.begin;
    if (autoplay) await this.audio.play().catch((error) => this.emit("error", String(error)));
  }

  private setItem(group: number, item: number) {
    this.group = group;
    this.item = item;
    const next = this.current ?? null;
    if (next === this.shown) return;
    if (this.shown) this.emit("unhighlight", this.shown);
    this.shown = next;
    if (next) this.emit("highlight", next);
  }

  private unhighlight() {
    if (this.shown) this.emit("unhighlight", this.shown);
    this.shown = null;
    this.item = -1;
  }

  private readonly onTime = () => {
    const group = this.groups[this.group];
    const current = this.current;
    if (!group || !current || !this.audio) return;
    const t = this.audio.currentTime;
    if (current.end && t >= current.end && this.item === group.items.length - 1) {
      this.unhighlight();
      void this.play(this.group + 1, 0);
      return;
    }
    let next = this.item;
    while (next + 1 < group.items.length && group.items[next + 1]!.begin <= t) next++;
    if (next !== this.item) this.setItem(this.group, next);
  };

  private readonly onEnded = () => {
    this.unhighlight();
    void this.play(this.group + 1, 0);
  };

  pause(): void {
    this.audio?.pause();
  }

  resume(): Promise<void> | undefined {
    return this.audio?.play();
  }

  stop(): void {
    this.unhighlight();
    this.detach();
  }

  /** While paused: highlights an item and seeks to it without playing. */
  async choose(group: number, item: number): Promise<void> {
    await this.play(group, item, false);
  }

  async prev(): Promise<void> {
    if (this.item > 0) return this.play(this.group, this.item - 1);
    if (this.group > 0) return this.play(this.group - 1, this.groups[this.group - 1]!.items.length - 1);
    for (let i = this.section - 1; i >= 0; i--) {
      if (!this.book.sections[i]?.mediaOverlay) continue;
      this.groups = await this.load(i);
      this.section = i;
      const last = this.groups.length - 1;
      if (last >= 0) return this.play(last, this.groups[last]!.items.length - 1);
    }
  }

  async next(): Promise<void> {
    const group = this.groups[this.group];
    if (group && this.item + 1 < group.items.length) return this.play(this.group, this.item + 1);
    return this.play(this.group + 1, 0);
  }

  setVolume(volume: number): void {
    this.volume = volume;
    if (this.audio) this.audio.volume = volume;
  }

  setRate(rate: number): void {
    this.rate = rate;
    if (this.audio) this.audio.playbackRate = rate;
  }

  destroy(): void {
    this.stop();
  }
}

export interface OverlayView {
  goTo(href: string): Promise<unknown>;
  resolveHref(href: string): Resolved | Promise<Resolved>;
  getContents(): { index: number; doc: Document }[];
}

/**
 * The view's side: on "highlight" it goes to the item's text and adds `activeClass` to the
 * anchored element (and `playbackActiveClass` to its document element); "unhighlight" removes them.
 */
export function connectMediaOverlay(
  overlay: MediaOverlay,
  view: OverlayView,
  {
    activeClass = "-epub-media-overlay-active",
    playbackActiveClass,
  }: { activeClass?: string; playbackActiveClass?: string } = {},
): () => void {
  let marked: { element: Element; doc: Document } | null = null;
  const clear = () => {
    if (!marked) return;
    marked.element.classList.remove(activeClass);
    if (playbackActiveClass) marked.doc.documentElement.classList.remove(playbackActiveClass);
    marked = null;
  };
  const onHighlight = async (event: Event) => {
    const { text } = (event as CustomEvent<OverlayItem>).detail;
    const resolved = await view.resolveHref(text);
    if (!resolved) return;
    await view.goTo(text);
    const content = view.getContents().find((c) => c.index === resolved.index);
    if (!content || typeof resolved.anchor !== "function") return;
    const target = resolved.anchor(content.doc);
    const element = target && "classList" in target ? target : null;
    if (!element) return;
    clear();
    element.classList.add(activeClass);
    if (playbackActiveClass) content.doc.documentElement.classList.add(playbackActiveClass);
    marked = { element, doc: content.doc };
  };
  overlay.addEventListener("highlight", onHighlight);
  overlay.addEventListener("unhighlight", clear);
  return () => {
    clear();
    overlay.removeEventListener("highlight", onHighlight);
    overlay.removeEventListener("unhighlight", clear);
  };
}
