// Books coming in: the import pipeline and its store, the book opener with format detection, PDF
// passwords and the text-book converter.
export {
  importFiles,
  importBooks,
  decideUpload,
  isOverFileLimit,
  needsConversion,
  IMPORT_FILE_LIMIT,
  MAX_IMPORT_SIZE,
  ENTRY_LINGER,
  HASH_TIMEOUT,
  IMPORT_TEXTS,
  type ImportType,
  type ImportFilesOptions,
  type BatchResult,
  type FileResult,
  type UploadCase,
  type UploadDecision,
} from "./importFiles";
export { importStore, isWaitingForConversion, type ImportEntry, type ImportState } from "./importStore";
export { importFailureReason, importFailureText, type ImportFailureReason } from "./failureReason";
export { followConversions } from "./conversions";
export { protectImport, protectionOf } from "./protection";
export {
  importBook,
  isSampleUrl,
  OPEN_FAILED,
  type ImportBookOptions,
  type ImportBookRequest,
} from "./importBook";
export {
  BookDocumentLoader,
  UnsupportedBookFormatError,
  FILE_EMPTY,
  type LoadedBook,
  type PendingBook,
  type BookLoaderOptions,
} from "./bookLoader";
export { pdfPasswords, isPdfPasswordError, PDF_PASSWORD_CANCELLED } from "./pdfPasswords";
export {
  runImportRequest,
  shelvedBookOf,
  readerKeyOf,
  type ImportRequestInput,
  type ImportRequestOutcome,
} from "./requests";
export {
  setImportEnvironment,
  importEnvironment,
  type ImportEnvironment,
  type ImportService,
  type NoticeKind,
} from "./environment";
export {
  SUPPORTED_EXTENSIONS,
  ACCEPT_LIST,
  extensionOf,
  baseNameOf,
  isSupportedName,
  supportedFormatsText,
  type BookFormat,
} from "./formats";
export { md5OfBlob, partialMd5 } from "./hash";
export { guessLanguage } from "./language";
export {
  TxtToEpubConverter,
  extractChapters,
  chunkByUnits,
  createEpub,
  detectEncoding,
  extractBookTitle,
  uint8arrayToString,
  chapterMapOfText,
  chapterOffsetOfPosition,
  candidatePositionsOfOffset,
  type Chapter,
  type ChapterMapEntry,
  type ConversionResult,
} from "./txtToEpub";
export {
  installPageImport,
  pageImportEnvironment,
  SAMPLE_BOOK_PATH,
  type PageTexts,
} from "./pageEnvironment";
