// The interface's language as service requests report it ("x-lang"). The frame's translation
// set-up registers where it comes from; services sit below the frame and cannot ask it directly.

let source: (() => string | undefined | null) | null = null;

export function setInterfaceLanguageSource(next: (() => string | undefined | null) | null): void {
  source = next;
}

/** The resolved language (else the language) of the interface, when one is known. */
export function interfaceLanguage(): string | undefined {
  try {
    const language = source?.();
    return typeof language === "string" && language.trim() !== "" ? language : undefined;
  } catch {
    return undefined;
  }
}
