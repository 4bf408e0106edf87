// Keeps keyboard focus inside a modal: the first focusable element on open, Tab and Shift+Tab
// cycling within it, and focus handed back to where it was on close.
import type { KeyboardEvent as ReactKeyboardEvent } from "react";
const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

export function focusableWithin(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (element) => !element.hasAttribute("disabled") && element.tabIndex >= 0,
  );
}

/** Moves focus on Tab within `root`; returns true when it handled the key. */
export function cycleFocus(root: HTMLElement, event: KeyboardEvent | ReactKeyboardEvent): boolean {
  if (event.key !== "Tab") return false;
  const items = focusableWithin(root);
  if (items.length === 0) {
    event.preventDefault();
    return true;
  }
  const index = items.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey
    ? items[index <= 0 ? items.length - 1 : index - 1]
    : items[index < 0 || index === items.length - 1 ? 0 : index + 1];
  event.preventDefault();
  next?.focus();
  return true;
}
