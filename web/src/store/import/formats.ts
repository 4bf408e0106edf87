// The book kinds import accepts, by name: extensions, format names and their file extensions.

export const SUPPORTED_EXTENSIONS = [
  "epub",
  "mobi",
  "azw",
  "azw3",
  "fb2",
  "cbz",
  "pdf",
  "txt",
  "docx",
  "md",
] as const;

/** The file picker's accept list. */
export const ACCEPT_LIST = SUPPORTED_EXTENSIONS.map((e) => `.${e}`).join(",");

export type BookFormat =
  "EPUB" | "PDF" | "MOBI" | "AZW" | "AZW3" | "CBZ" | "FB2" | "FBZ" | "TXT" | "DOCX" | "MD";

/** The lower-case text after the name's last "."; empty without one. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/** The text before the name's last "." (the whole name without one). */
export function baseNameOf(name: string): string {
  const last = name.split(/[/\\]/).pop() ?? name;
  const dot = last.lastIndexOf(".");
  return dot < 0 ? last : last.slice(0, dot);
}

export const isSupportedName = (name: string): boolean =>
  (SUPPORTED_EXTENSIONS as readonly string[]).includes(extensionOf(name));

export const fileExtensionOf = (format: BookFormat): string => format.toLowerCase();

/** The supported extensions as the import warnings list them. */
export const supportedFormatsText = (): string => SUPPORTED_EXTENSIONS.join("、");
