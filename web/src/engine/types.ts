// The book interface every format adapter returns, and the seams the engine is given.

/** Where the engine logs: the page hands in its logger; tests a recorder. */
export interface Logger {
  debug(...args: unknown[]): void;
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

/** Opens an http or https link outside the page (the reader passes the shell's opener). */
export type LinkOpener = (url: string) => void;

export const consoleLogger: Logger = {
  debug: () => {},
  info: () => {},
  warn: (...args) => console.warn(...args),
  error: (...args) => console.error(...args),
};

/** A number (fraction of the section) or a function of the section document. */
export type Anchor = number | ((doc: Document) => Range | Element | null);

export interface Target {
  index: number;
  anchor?: Anchor;
  select?: boolean;
}

export interface TOCItem {
  label: string;
  href: string;
  subitems: TOCItem[] | null;
  id?: number;
}

export interface Landmark {
  label: string;
  type: string[];
  href: string;
}

export interface Section {
  id: string;
  load(): Promise<string> | string;
  unload?(): void;
  loadContent?(): Promise<string | null> | string | null;
  createDocument?(): Promise<Document>;
  size: number;
  cfi?: string;
  linear?: string;
  pageSpread?: "left" | "right" | "center";
  resolveHref?(href: string): string;
  mediaOverlay?: unknown;
  mediaType?: string;
}

export interface Rendition {
  layout?: string;
  spread?: string;
  viewport?: string;
  [key: string]: unknown;
}

export type Resolved = { index: number; anchor?: Anchor } | null;

export interface Book {
  sections: Section[];
  toc?: TOCItem[];
  pageList?: TOCItem[];
  landmarks?: Landmark[];
  metadata: Record<string, unknown>;
  rendition?: Rendition;
  media?: { activeClass?: string; playbackActiveClass?: string; duration?: number };
  dir?: string;
  isPDF?: boolean;
  pageSize?: { width: number; height: number };
  transformTarget?: EventTarget;
  resolveHref(href: string): Resolved | Promise<Resolved>;
  resolveCFI?(cfi: string): Resolved;
  splitTOCHref?(href: string): [string, string | undefined] | Promise<[string, string | undefined]>;
  getTOCFragment?(doc: Document, fragment: string): Element | null;
  isExternal(href: string): boolean;
  getCover(): Promise<Blob | null>;
  getMediaOverlay?(): unknown;
  destroy(): void;
}

/** The detail of a "data" event on a book's `transformTarget`: listeners may replace data and type. */
export interface DataEventDetail {
  data: string | Blob | Promise<string | Blob>;
  type: string;
  name: string;
}
