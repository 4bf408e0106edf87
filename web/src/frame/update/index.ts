// The desktop updater's face for the frame and the pages.
export { DesktopUpdateProvider, useDesktopUpdate, type DesktopUpdateValue } from "./DesktopUpdateProvider";
export { DesktopUpdateViews } from "./UpdateViews";
export { DesktopUpdateEntry } from "./UpdateEntry";
