// The library's plain rules and its open, detail and delete-check helpers, shared by the library
// page and the reader page.
export * from "./types";
export * from "./shelf";
export { loadHanReadings, useHanReadings } from "./hanReadings";
export * from "./grid";
export * from "./textRules";
export * from "./batch";
export * from "./openFlow";
export * from "./bookDetail";
export * from "./deleteCheck";
