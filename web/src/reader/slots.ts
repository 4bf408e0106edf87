// The reader page's places for the pieces other features bring: header buttons, side bar, drawer
// bodies, footer, read-aloud bar, annotator, footnote pop-up, and the hooks the page calls while it
// opens and reads a book (reading time, shortcuts, voices, fonts, language, translation, source
// jumps, read-aloud state). Every slot starts empty and the page works without it: an empty
// component slot renders nothing, an empty hook does nothing. A feature fills its slots once, at
// import, through `fillReaderSlots`; the module that does so is imported by `installedFeatures.ts`.
import type { App } from "antd";
import type { ComponentType } from "react";
import type { View } from "@/engine";
import type { BookTranslationTarget } from "./notes/translationMarks";
import type { ViewSettings } from "./settings/effective";

type ModalApi = ReturnType<typeof App.useApp>["modal"];

export type DrawerType = "ai" | "notes" | "settings";
export type SideBarTab = "contents";

/** What every component slot is given: the book it serves. */
export interface ReaderSlotProps {
  bookKey: string;
}

export interface HeaderSlotProps extends ReaderSlotProps {
  /** Whether the toolbar is shown now (buttons may fade with it). */
  toolbarVisible: boolean;
  /** A header menu, switch or hint tour keeps the toolbar shown while it is open. */
  setHeaderMenuOpen: (open: boolean) => void;
}

export interface FooterSlotProps extends ReaderSlotProps {
  toolbarVisible: boolean;
  /** Left and right inset of the visible text, measured on every relocate and resize. */
  contentInsets: { left: number; right: number };
}

export interface DrawerBody {
  /** Translation key of the drawer's title. */
  title: string;
  Body: ComponentType<ReaderSlotProps>;
  /** Drawn in the drawer's header after the title, before its pin and close buttons. */
  Header?: ComponentType<ReaderSlotProps>;
}

/** What a feature fills of a drawer: the parts it brings (a header part may come alone). */
export type DrawerFill = Partial<DrawerBody>;

/** A frame of a loaded section, for the input forwarders and fonts. */
export interface SectionDocument {
  bookKey: string;
  doc: Document;
  index: number;
}

/** Where the selection pop-up stands, in page coordinates. */
export interface PopupBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface SelectionTranslationCardProps extends ReaderSlotProps {
  range: Range;
  text: string;
  popup: PopupBox;
}

/** The selection pop-up's translation: whether it is offered, the card, and whether it was left open. */
export interface SelectionTranslation {
  offered: (bookKey: string, range: Range) => boolean;
  wasLeftOpen: (bookKey: string) => boolean;
  rememberOpen: (bookKey: string, open: boolean) => void;
  Card: ComponentType<SelectionTranslationCardProps>;
}

export interface ReaderSlots {
  /** Header buttons after the back button and title. */
  HeaderStart?: ComponentType<HeaderSlotProps>;
  HeaderEnd?: ComponentType<HeaderSlotProps>;
  /** The left side bar's content (its tabs). */
  SideBar?: ComponentType<ReaderSlotProps>;
  /** Progress bar and page info in the footer band. */
  Footer?: ComponentType<FooterSlotProps>;
  ReadAloudBar?: ComponentType<ReaderSlotProps>;
  Annotator?: ComponentType<ReaderSlotProps>;
  FootnotePopup?: ComponentType<ReaderSlotProps>;
  drawers: Partial<Record<DrawerType, DrawerBody>>;

  /** Starts following the reading time of a book; returns its stop. */
  startReadingTimeTracker?: (bookKey: string) => () => void;
  /** Starts the book's keyboard shortcuts; returns their removal. */
  startShortcuts?: (bookKey: string) => () => void;
  /** Starts the page parsing of an open PDF (nothing for other books); returns its stop. */
  startPdfParsing?: (bookKey: string) => () => void;
  /** Starts loading the voice lists when they are not loaded yet. */
  loadVoiceLists?: () => void;
  /** Loads the remote font list (once per opened book). */
  loadRemoteFonts?: () => Promise<void> | void;
  /** Loads the reader fonts into a section document. */
  loadDocumentFonts?: (doc: Document, viewSettings: ViewSettings) => Promise<void> | void;
  /** Attaches the frame input forwarders to a document (the page calls it once per document). */
  attachFrameInput?: (section: SectionDocument) => void;
  /** Detects the book's language for read-aloud once the book has opened. */
  detectBookLanguage?: (bookKey: string, view: View) => Promise<void> | void;
  forgetBookLanguage?: (bookKey: string) => void;
  /** The detected language of a book, for the usage record ("unknow" without one). */
  bookLanguage?: (bookKey: string) => string | undefined;
  selectionTranslation?: SelectionTranslation;
  /** The full-book translation's current target language and the book's own, for its marks. */
  bookTranslationTarget?: (bookKey: string) => BookTranslationTarget | null;
  /** Hands the view to the full-book translation injection (again after every reopen). */
  attachTranslation?: (bookKey: string, view: View) => void;
  /** Jumps to an AI answer's source reference; resolves whether it found the passage. */
  jumpToSourceReference?: (
    view: View,
    reference: { bookKey: string; sourceIndex: string; sequenceId: string },
  ) => Promise<boolean>;
  /** Whether the assistant serves this book (the selection pop-up then offers to ask about it). */
  assistantServes?: (bookKey: string) => boolean;
  /** Opens the assistant with a selected passage as the question's reference. */
  askAboutSelection?: (bookKey: string, selection: { text: string; range: Range }) => void;
  /** Whether read-aloud is speaking in this book. */
  isTtsSpeaking?: (bookKey: string) => boolean;
  /** Read-aloud's loading flag (a session starting): read, set and followed. */
  ttsLoading?: {
    get(): boolean;
    set(loading: boolean): void;
    subscribe(listener: (loading: boolean) => void): () => void;
  };
  /** Opens read-aloud's correction report for a selected passage (in the page's dialog). */
  reportSpeechIssue?: (bookKey: string, selection: { text: string; range: Range }, modal: ModalApi) => void;
}

const slots: ReaderSlots = { drawers: {} };

/** The slots as filled so far (read them at render or call time, not at import). */
export function readerSlots(): Readonly<ReaderSlots> {
  return slots;
}

/** Fills slots; a feature calls it once when its module loads. Drawers are merged part by part. */
export function fillReaderSlots(
  filled: Partial<Omit<ReaderSlots, "drawers">> & { drawers?: Partial<Record<DrawerType, DrawerFill>> },
): void {
  const { drawers, ...rest } = filled;
  Object.assign(slots, rest);
  if (!drawers) return;
  const merged = { ...slots.drawers } as Partial<Record<DrawerType, DrawerFill>>;
  for (const [type, fill] of Object.entries(drawers) as [DrawerType, DrawerFill][]) {
    merged[type] = { ...merged[type], ...fill };
  }
  slots.drawers = merged as ReaderSlots["drawers"];
}

/** "tts-is-speaking": false while no read-aloud feature has filled its slot. */
export const isTtsSpeaking = (bookKey: string): boolean => slots.isTtsSpeaking?.(bookKey) ?? false;
