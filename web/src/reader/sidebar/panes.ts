// The side bar's tabs and the panes other features bring for them (search, bookmarks, PDF
// thumbnails); a tab without a pane shows nothing.
import { createElement, type ComponentType, type ReactElement } from "react";
import type { ReaderSlotProps } from "../slots";

export type SideBarTabName = "search" | "toc" | "bookmarks" | "pdfThumbnail";

export const TAB_LABELS: Readonly<Record<SideBarTabName, string>> = {
  pdfThumbnail: "reader_thumbnails",
  toc: "reader_toc",
  search: "common_search",
  bookmarks: "reader_bookmark",
};

export function tabsOf(isPdf: boolean): SideBarTabName[] {
  return isPdf ? ["pdfThumbnail", "toc", "bookmarks"] : ["search", "toc", "bookmarks"];
}

/** A stored tab that this book does not have reads as "toc". */
export function initialTab(stored: unknown, isPdf: boolean): SideBarTabName {
  return tabsOf(isPdf).find((tab) => tab === stored) ?? "toc";
}

const panes: Partial<Record<SideBarTabName, ComponentType<ReaderSlotProps>>> = {};

export function fillSideBarPane(tab: SideBarTabName, pane: ComponentType<ReaderSlotProps>): void {
  panes[tab] = pane;
}

export function hasSideBarPane(tab: SideBarTabName): boolean {
  return panes[tab] !== undefined;
}

/** The pane of a tab for a book, or nothing when no feature brought one. */
export function renderSideBarPane(tab: SideBarTabName, bookKey: string): ReactElement | null {
  const pane = panes[tab];
  return pane ? createElement(pane, { bookKey }) : null;
}
