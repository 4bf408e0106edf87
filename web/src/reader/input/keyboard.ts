// Keys of the reader: bindings turn pages; Space pauses or resumes read-aloud while it speaks.
// Fields come first: a key typed into an input, a text area or editable text is the field's, so
// Backspace still deletes there; everywhere else Backspace is swallowed (it must not leave the page).
import { actionOf, type KeyInput, type ReaderAction } from "./bindings";

export const DEFAULT_FONT_SIZE = 16;
export const DEFAULT_LINE_HEIGHT = 1.6;

export interface KeyboardHost {
  goLeft(): void;
  goRight(): void;
  next(distance: number): void;
  prev(distance: number): void;
  /** Read-aloud is speaking in this book. */
  isSpeaking(): boolean;
  togglePlay(): void;
  settings(): { defaultFontSize?: unknown; lineHeight?: unknown } | null;
}

/** Three lines of text: the distance of a line step in scrolled flow. */
export function lineStep(settings: { defaultFontSize?: unknown; lineHeight?: unknown } | null): number {
  const size = typeof settings?.defaultFontSize === "number" ? settings.defaultFontSize : DEFAULT_FONT_SIZE;
  const height = typeof settings?.lineHeight === "number" ? settings.lineHeight : DEFAULT_LINE_HEIGHT;
  return size * height * 3;
}

function run(action: ReaderAction, host: KeyboardHost): void {
  switch (action) {
    case "onGoLeft":
      return host.goLeft();
    case "onGoRight":
      return host.goRight();
    case "onGoNext":
      return host.next(lineStep(host.settings()));
    case "onGoPrev":
      return host.prev(lineStep(host.settings()));
    case "onTogglePlayOrPage":
      return host.isSpeaking() ? host.togglePlay() : host.goRight();
  }
}

/** Handles a key; true when its default must be prevented. `inField` is the editable check. */
export function handleReaderKey(input: KeyInput, inField: boolean, host: KeyboardHost): boolean {
  if (inField) return false;
  if (input.key === "Backspace") return true;
  const action = actionOf(input);
  if (!action) return false;
  run(action, host);
  return true;
}
