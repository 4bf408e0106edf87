// What each paired upload page sends: books on "/import", reading fonts on "/font".
import { SUPPORTED_EXTENSIONS, extensionOf } from "@/store/import/formats";

export interface PairedUploadConfig {
  /** The picker's accept list: each extension with a leading dot, joined by ", ". */
  accept: string;
  extensions: readonly string[];
  bizType: "BOOK" | "FONT";
  /** Sent with the pairing; books send none. */
  importType?: "FONT";
  dropTextKey: string;
  formatsTextKey: string;
}

const acceptList = (extensions: readonly string[]) => extensions.map((e) => `.${e}`).join(", ");

const FONT_EXTENSIONS = ["ttf", "otf", "woff", "woff2"] as const;

export const BOOK_UPLOAD: Readonly<PairedUploadConfig> = Object.freeze({
  accept: acceptList(SUPPORTED_EXTENSIONS),
  extensions: SUPPORTED_EXTENSIONS,
  bizType: "BOOK",
  dropTextKey: "web_import_drop_files",
  formatsTextKey: "web_import_supported_formats",
});

export const FONT_UPLOAD: Readonly<PairedUploadConfig> = Object.freeze({
  accept: acceptList(FONT_EXTENSIONS),
  extensions: FONT_EXTENSIONS,
  bizType: "FONT",
  importType: "FONT",
  dropTextKey: "web_font_drop_files",
  formatsTextKey: "web_font_supported_formats",
});

export const isAccepted = (config: PairedUploadConfig, name: string): boolean =>
  config.extensions.includes(extensionOf(name));

export { extensionOf };
