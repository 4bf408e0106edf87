// Names of the page bus events the reader sends and hears.
export const READER_EVENTS = Object.freeze({
  relocate: "relocate",
  progressChange: "on-book-progress-change",
  syncProgress: "sync-book-progress",
  ttsStop: "tts-stop",
  pdfZoomChange: "pdf-zoom-change",
  globalMessage: "globalMessage",
  viewReloaded: "vellis-view-reloaded",
  injectionRefresh: "full-book-translate-section-injection-refresh",
  transformStatus: "readerTransformStatusChange",
});
