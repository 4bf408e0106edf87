// The panels of the open books, for the reader's slot queries.
import type { ReadAloudPanelSession } from "./panelSession";

const panels = new Set<ReadAloudPanelSession>();

export const registerPanel = (panel: ReadAloudPanelSession): void => void panels.add(panel);
export const forgetPanel = (panel: ReadAloudPanelSession): void => void panels.delete(panel);

/** Whether read-aloud has a session in this book. */
export function isTtsSpeaking(bookKey: string): boolean {
  for (const panel of panels) if (panel.bookKey === bookKey && panel.session) return true;
  return false;
}
