// Keyboard bindings of the reader: an action for each list of binding texts. A text names the
// modifiers it needs joined with "+" ("ctrl", "alt" or "opt", "meta" or "cmd", "shift") and one
// key, case-insensitively; the modifiers held must be exactly those named.

export interface KeyInput {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export type ReaderAction = "onGoLeft" | "onGoRight" | "onGoNext" | "onGoPrev" | "onTogglePlayOrPage";

export const DEFAULT_BINDINGS: Readonly<Record<ReaderAction, readonly string[]>> = {
  onGoLeft: ["ArrowLeft"],
  onGoRight: ["ArrowRight"],
  onGoNext: ["ArrowDown"],
  onGoPrev: ["ArrowUp"],
  onTogglePlayOrPage: [" "],
};

const MODIFIERS: Readonly<Record<string, "ctrlKey" | "altKey" | "metaKey" | "shiftKey">> = {
  ctrl: "ctrlKey",
  alt: "altKey",
  opt: "altKey",
  meta: "metaKey",
  cmd: "metaKey",
  shift: "shiftKey",
};

interface Binding {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export function parseBinding(text: string): Binding {
  // " " is the space key itself, not an empty part.
  const parts = text === " " ? [" "] : text.split("+").map((part) => (part === "" ? "+" : part));
  const binding: Binding = { key: "", ctrlKey: false, altKey: false, metaKey: false, shiftKey: false };
  for (const part of parts) {
    const modifier = MODIFIERS[part.trim().toLowerCase()];
    if (modifier && parts.length > 1) binding[modifier] = true;
    else binding.key = part === " " ? " " : part.trim().toLowerCase();
  }
  return binding;
}

export function matchesBinding(input: KeyInput, text: string): boolean {
  const binding = parseBinding(text);
  return (
    input.key.toLowerCase() === binding.key &&
    input.ctrlKey === binding.ctrlKey &&
    input.altKey === binding.altKey &&
    input.metaKey === binding.metaKey &&
    input.shiftKey === binding.shiftKey
  );
}

export function actionOf(
  input: KeyInput,
  bindings: Readonly<Record<ReaderAction, readonly string[]>> = DEFAULT_BINDINGS,
): ReaderAction | null {
  for (const [action, texts] of Object.entries(bindings) as [ReaderAction, readonly string[]][])
    if (texts.some((text) => matchesBinding(input, text))) return action;
  return null;
}
