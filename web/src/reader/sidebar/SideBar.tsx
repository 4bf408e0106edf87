// The left side bar: a resizable column below the header with the contents and the other tabs.
import { useReadAloudStatusStore } from "@/tts/statusStore";
import { useEffect, useRef, useState, useSyncExternalStore, type PointerEvent } from "react";
import { useTranslation } from "@/frame/i18n";
import { useTheme } from "@/frame/theme";
import { paletteOf } from "../settings/themes";
import { useWebLog } from "@/frame/weblog/WebLogProvider";
import { readerFacade } from "../facade";
import { isTtsSpeaking, type ReaderSlotProps } from "../slots";
import { useReaderStore } from "../stores/readerStore";
import { useSidebarStore } from "../stores/sidebarStore";
import { ContentsTree } from "../toc/ContentsTree";
import {
  fillSideBarPane,
  hasSideBarPane,
  initialTab,
  renderSideBarPane,
  tabsOf,
  TAB_LABELS,
  type SideBarTabName,
} from "./panes";
import { draggedWidth, NARROW_WINDOW_PX, sideBarCssWidth } from "./width";
import { capturePointer, releasePointer } from "../input/pointerCapture";
import "./sidebar.css";

const TRANSITION_MS = 300;

const subscribeResize = (onChange: () => void) => {
  window.addEventListener("resize", onChange);
  return () => window.removeEventListener("resize", onChange);
};
const windowWidth = () => window.innerWidth;

function ContentsPane({ bookKey }: ReaderSlotProps) {
  const { t } = useTranslation();
  const { logActionDynamic } = useWebLog();
  const currentHref = useReaderStore((state) => state.viewStates[bookKey]?.progress?.sectionHref);
  const view = useReaderStore((state) => state.viewStates[bookKey]?.view ?? null);
  // Read-aloud's state shows in the contents: render again when a session starts or ends.
  useReadAloudStatusStore((state) => state.speakStatus);
  const toc = readerFacadeToc(bookKey);
  return (
    <ContentsTree
      toc={toc}
      currentHref={currentHref}
      speaking={isTtsSpeaking(bookKey)}
      label={t("reader_toc")}
      onNavigate={(href) => {
        logActionDynamic({ id: "click_reader_contents", format: "contents" });
        void view?.goTo(href);
      }}
    />
  );
}

function readerFacadeToc(bookKey: string) {
  try {
    return readerFacade().bookData.get(bookKey)?.bookDoc?.toc ?? null;
  } catch {
    return null;
  }
}

fillSideBarPane("toc", ContentsPane);

function saveTab(bookKey: string, tab: SideBarTabName): void {
  // Also in the view's settings: every later write of those into the book's config (a setting
  // changed, the book closed) would otherwise put the global tab back.
  const reader = useReaderStore.getState();
  const current = reader.getViewSettings(bookKey);
  if (current) reader.setViewSettings(bookKey, { ...current, sideBarTab: tab });
  const facade = readerFacade();
  const data = facade.bookData.get(bookKey);
  const settings = facade.settings.get();
  if (!data?.config || !settings) return;
  const config = { ...data.config, viewSettings: { ...data.config.viewSettings, sideBarTab: tab } };
  facade.bookData.setConfig(bookKey, { viewSettings: config.viewSettings });
  void facade.bookData.saveConfig(bookKey, config, settings).catch((error) => console.error(error));
}

// The book's own last tab (its config), also while the font and layout settings are global and the
// view's settings are the global ones.
function bookTab(bookKey: string): unknown {
  try {
    return readerFacade().bookData.get(bookKey)?.config?.viewSettings?.sideBarTab;
  } catch {
    return undefined;
  }
}

function writeWidth(width: string): void {
  useSidebarStore.getState().setSideBarWidth(width);
  const facade = readerFacade();
  const settings = facade.settings.get();
  if (settings)
    facade.settings.set({
      ...settings,
      globalReadSettings: { ...settings.globalReadSettings, sideBarWidth: width },
    });
}

// The last search request each book's bar has turned to: the bar is mounted only while it shows, so
// one mounted by a request turns to it, and one mounted again later does not.
const takenSearches = new Map<string, number>();

export function SideBar({ bookKey }: ReaderSlotProps) {
  const { t } = useTranslation();
  const { logActionDynamic } = useWebLog();
  const open = useSidebarStore((s) => s.isSideBarVisible === "contents" && s.sideBarBookKey === bookKey);
  const storedWidth = useSidebarStore((s) => s.sideBarWidth);
  const search = useSidebarStore((s) => (s.searchBookKey === bookKey ? s.searchRequestId : 0));
  const isPdf = useReaderStore((s) => s.viewStates[bookKey]?.view?.book?.isPDF === true);
  const storedTab = useReaderStore((s) => s.viewStates[bookKey]?.viewSettings?.sideBarTab);
  const width = useSyncExternalStore(subscribeResize, windowWidth, () => 1280);
  const [mounted, setMounted] = useState(open);
  const keptTab = () => initialTab(bookTab(bookKey) ?? storedTab, isPdf);
  const [tab, setTab] = useState<SideBarTabName>(keptTab);
  const [shownTab, setShownTab] = useState(tab);
  const [dragging, setDragging] = useState(false);
  const switchTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const [wasOpen, setWasOpen] = useState(open);
  if (wasOpen !== open) {
    setWasOpen(open);
    if (open) {
      setMounted(true);
      // The book may have opened since the first render: its kept tab is taken on every opening.
      const kept = keptTab();
      setTab(kept);
      setShownTab(kept);
    }
  }
  useEffect(() => {
    if (open) {
      logActionDynamic({ id: "show_reader_sideBar", action: "show", format: "contents" });
      return;
    }
    const timer = setTimeout(() => setMounted(false), TRANSITION_MS);
    return () => clearTimeout(timer);
  }, [open, logActionDynamic]);
  useEffect(() => () => clearTimeout(switchTimer.current), []);

  // While the bar is open the window's theme colour is the application's "base-200".
  const { isDarkMode } = useTheme();
  const barColour = paletteOf("default", isDarkMode)["base-200"];
  useEffect(() => {
    if (!open) return;
    const meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
    if (!meta) return;
    const previous = meta.content;
    meta.content = barColour;
    return () => {
      meta.content = previous;
    };
  }, [open, barColour]);

  const switchTo = (next: SideBarTabName) => {
    if (next === tab) return;
    setTab(next);
    clearTimeout(switchTimer.current);
    switchTimer.current = setTimeout(() => {
      setShownTab(next);
      saveTab(bookKey, next);
    }, TRANSITION_MS);
  };

  // A search request for this book shows the search tab at once.
  const [seenSearch, setSeenSearch] = useState(() => takenSearches.get(bookKey) ?? 0);
  if (seenSearch !== search) {
    setSeenSearch(search);
    if (search && !isPdf) {
      setTab("search");
      setShownTab("search");
    }
  }

  useEffect(() => {
    if (search) takenSearches.set(bookKey, search);
  }, [bookKey, search]);

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    capturePointer(event.currentTarget, event.pointerId);
    setDragging(true);
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    if (dragging) writeWidth(draggedWidth(event.clientX, window.innerWidth));
  };
  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    releasePointer(event.currentTarget, event.pointerId);
    setDragging(false);
  };

  if (!mounted && !open) return null;
  const tabs = tabsOf(isPdf);
  const narrow = width <= NARROW_WINDOW_PX;
  return (
    <>
      <aside
        className={`reader-sidebar${open ? " open" : ""}${narrow ? " narrow" : ""}`}
        style={{ width: sideBarCssWidth(storedWidth, width), background: barColour }}
        data-testid="reader-sidebar"
      >
        <div className={tab === shownTab ? "reader-sidebar-content" : "reader-sidebar-content fading"}>
          {isPdf && hasSideBarPane("pdfThumbnail") && (
            <div hidden={shownTab !== "pdfThumbnail"} className="reader-sidebar-pane">
              {renderSideBarPane("pdfThumbnail", bookKey)}
            </div>
          )}
          {shownTab !== "pdfThumbnail" && (
            <div className="reader-sidebar-pane">{renderSideBarPane(shownTab, bookKey)}</div>
          )}
        </div>
        <div className="reader-sidebar-tabs" role="tablist">
          <span
            className="reader-sidebar-tab-highlight"
            style={{ transform: `translateX(${tabs.indexOf(tab) * 100}%)` }}
          />
          {tabs.map((name) => (
            <button
              key={name}
              type="button"
              role="tab"
              aria-selected={name === tab}
              className="reader-sidebar-tab"
              onClick={() => switchTo(name)}
            >
              {t(TAB_LABELS[name])}
            </button>
          ))}
        </div>
        {!narrow && (
          <div
            className="reader-sidebar-drag"
            role="separator"
            aria-orientation="vertical"
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onPointerCancel={onPointerUp}
          />
        )}
      </aside>
      {dragging && <div className="reader-sidebar-drag-cover" />}
    </>
  );
}
