// When the reader's toolbar (header and footer controls) shows: on opening and after a click or a
// zoom for five seconds, while the pointer is over the header or footer, and while something the
// toolbar opened (side bar, drawer, header menu, hint tour) is open.
export const TOOLBAR_HIDE_MS = 5000;

export interface ToolbarEnvironment {
  bookKey: string;
  /** Sets `hoveredBookKey` of the reader store ("" hides). */
  setHovered(key: string): void;
  /** Records the usage event of the toolbar showing ("default" on opening, "hover" on the header). */
  recordShow(type: "default" | "hover"): void;
  /** Whether a hint tour is running (it keeps the toolbar shown). */
  tourOpen?(): boolean;
  /** Called when the page arrows' first window after opening starts and ends. */
  onArrowWindow?(open: boolean): void;
}

export interface ToolbarController {
  opened(): void;
  /** A click in the page or a PDF zoom: show, and hide after the delay. */
  poke(): void;
  enter(area: "header" | "footer"): void;
  leave(): void;
  relocated(reason: string | undefined): void;
  dispose(): void;
}

export function createToolbarController(
  env: ToolbarEnvironment,
  delayMs: number = TOOLBAR_HIDE_MS,
): ToolbarController {
  let hideTimer: ReturnType<typeof setTimeout> | undefined;
  let arrowTimer: ReturnType<typeof setTimeout> | undefined;
  const cancel = () => {
    clearTimeout(hideTimer);
    hideTimer = undefined;
  };
  const hide = () => {
    cancel();
    if (!env.tourOpen?.()) env.setHovered("");
  };
  const showFor = () => {
    env.setHovered(env.bookKey);
    cancel();
    hideTimer = setTimeout(hide, delayMs);
  };
  return {
    opened() {
      env.recordShow("default");
      showFor();
      env.onArrowWindow?.(true);
      clearTimeout(arrowTimer);
      arrowTimer = setTimeout(() => env.onArrowWindow?.(false), delayMs);
    },
    poke: showFor,
    enter(area) {
      cancel();
      env.setHovered(env.bookKey);
      if (area === "header") env.recordShow("hover");
    },
    leave: hide,
    relocated(reason) {
      if (hideTimer !== undefined && (reason === "page" || reason === "scroll")) hide();
    },
    dispose() {
      cancel();
      clearTimeout(arrowTimer);
    },
  };
}

/** Whether the toolbar shows for a book. */
export function isToolbarVisible(state: {
  bookKey: string;
  hoveredBookKey: string | null;
  sideBarOpen: boolean;
  drawerOpenForBook: boolean;
  headerMenuOpen: boolean;
}): boolean {
  return (
    state.hoveredBookKey === state.bookKey ||
    state.sideBarOpen ||
    state.drawerOpenForBook ||
    state.headerMenuOpen
  );
}
