// The reader engine's face: open a book, show it in `vellis-view`, and work with its positions.
export { makeBook, detectFormat, makeFilesLoader, type OpenOptions } from "./book";
export {
  NotFoundError,
  ProtectedBookError,
  ResponseError,
  UnsupportedTypeError,
  ZipFormatError,
} from "./errors";
export {
  View,
  defineView,
  SEARCH_PREFIX,
  type Location,
  type Annotation,
  type MatcherFactory,
  type Segmenter,
  type SegmenterFactory,
} from "./view";
export { Overlayer } from "./overlayer";
export { BookProgressModel, TocLocator } from "./progress";
export { NavigationHistory } from "./history";
export { walkText, textNodes, mapTextOffset } from "./text";
export * as CFI from "./cfi";
export { rangeHasTranslation } from "./translation";
export type { Book, Section, TOCItem, Landmark, Logger, LinkOpener, Anchor, Target } from "./types";
export {
  PDF_PASSWORD_CANCELLED,
  MAX_CANVAS_PIXELS,
  boundedRender,
  createSharedPdfWorker,
  PDF_ASSET_DIR,
  awaitDocument,
  type PdfBook,
  type PasswordCallback,
  type SharedPdfWorker,
} from "./pdf";
export { DEFAULT_BOX_SETTINGS, type BoxSettings } from "./pdfParagraphLayer";
export { MAX_IMAGE_PIXELS } from "./imageSize";
export type { TTSChunk, ChunkLocation, ParagraphPage, Continuation } from "./pdfParagraphs";
export type { Renderer } from "./renderer";
export type { TTS, SSMLRule } from "./tts";
export { languageMatches } from "./novel";
