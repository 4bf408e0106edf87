// The header's named positions, in the header's order: features fill their buttons and more-menu
// items here; the header renders whatever is filled and leaves the rest out.
import { createElement, Fragment, type ComponentType, type ReactElement } from "react";
import type { HeaderSlotProps } from "../slots";

/** The header's tooltip look, for the buttons filled here too. */
export const HEADER_TOOLTIP = {
  color: "#1a1a1a",
  placement: "bottom" as const,
  styles: { root: { fontSize: 13 } },
};

/** Buttons after the contents toggle (left group) and before "Fonts & Layout" or after the menu (right). */
export const HEADER_START_POSITIONS = ["bookmark", "aiLayoutSwitch", "pdfTextSwitch"] as const;
export const HEADER_END_BEFORE_SETTINGS = ["translationSwitch", "notes", "zoom"] as const;
export const HEADER_END_AFTER_MENU = ["aiEntry"] as const;
/** More-menu items before "common_share" and "common_delete", which the header keeps. */
export const HEADER_MENU_POSITIONS = ["translation"] as const;

export type HeaderPosition =
  | (typeof HEADER_START_POSITIONS)[number]
  | (typeof HEADER_END_BEFORE_SETTINGS)[number]
  | (typeof HEADER_END_AFTER_MENU)[number];
export type HeaderMenuPosition = (typeof HEADER_MENU_POSITIONS)[number];

export interface HeaderMenuItem {
  /** Translation key of the item's label. */
  label: string;
  shown?: (bookKey: string) => boolean;
  onSelect: (bookKey: string) => void;
}

const buttons: Partial<Record<HeaderPosition, ComponentType<HeaderSlotProps>>> = {};
const menuItems: Partial<Record<HeaderMenuPosition, HeaderMenuItem>> = {};

export function fillHeaderPosition(position: HeaderPosition, button: ComponentType<HeaderSlotProps>): void {
  buttons[position] = button;
}

export function fillHeaderMenuItem(position: HeaderMenuPosition, item: HeaderMenuItem): void {
  menuItems[position] = item;
}

/** The filled buttons of some positions, in their order. */
export function renderHeaderPositions(
  positions: readonly HeaderPosition[],
  props: HeaderSlotProps,
): ReactElement {
  return createElement(
    Fragment,
    null,
    ...positions.flatMap((position) => {
      const button = buttons[position];
      return button ? [createElement(button, { ...props, key: position })] : [];
    }),
  );
}

/** The filled menu items shown for a book, in their order. */
export function headerMenuItems(bookKey: string): { key: HeaderMenuPosition; item: HeaderMenuItem }[] {
  return HEADER_MENU_POSITIONS.flatMap((key) => {
    const item = menuItems[key];
    return item && (item.shown?.(bookKey) ?? true) ? [{ key, item }] : [];
  });
}
