// The header's parts of the navigation Parts: the progress badge and contents toggle after the
// title, and on the right "Fonts & Layout" with the more menu (share, delete).
import { MoreOutlined, ProfileOutlined, FontSizeOutlined } from "@ant-design/icons";
import { App, Button, Dropdown, Tooltip, type MenuProps } from "antd";
import { useEffect } from "react";
import { useTranslation } from "@/frame/i18n";
import { navigate } from "@/frame/navigation/navigate";
import { useWebLog } from "@/frame/weblog/WebLogProvider";
import { useAuth } from "@/services/auth";
import { currentDatabaseName, getAppService } from "@/store";
import { libraryStore } from "@/store/libraryStores";
import type { LibraryBook } from "@/store/shelf";
import { confirmSharedDelete, sharedDeleteCheckDeps } from "@/app/share/deleteCheck";
import { readerFacade } from "../facade";
import type { HeaderSlotProps } from "../slots";
import { useDrawerStore } from "../stores/drawerStore";
import { useReaderStore } from "../stores/readerStore";
import { useSidebarStore } from "../stores/sidebarStore";
import { badgePercent } from "../input/progress";
import { setInputUsageRecorder } from "../input/toolbarInput";
import { useReaderStyleSync } from "../settings/useReaderStyleSync";
import { deleteFromReader, type DeleteDeps } from "./deleteBook";
import {
  HEADER_END_AFTER_MENU,
  HEADER_END_BEFORE_SETTINGS,
  HEADER_START_POSITIONS,
  HEADER_TOOLTIP,
  headerMenuItems,
  renderHeaderPositions,
} from "./positions";
import "./header.css";

const TOOLTIP = HEADER_TOOLTIP;
const SHARER_USER_TYPE = 100;
// The texts have no key for the menu button; its label is for assistive technology only.
const MORE_LABEL = "More";

/** Opens the share panel for a book (filled by the sharing feature). */
let openShare: ((book: LibraryBook) => void) | null = null;
export function fillHeaderShare(open: (book: LibraryBook) => void): void {
  openShare = open;
}

function bookOf(bookKey: string): LibraryBook | null {
  try {
    return (readerFacade().bookData.get(bookKey)?.book as LibraryBook | null | undefined) ?? null;
  } catch {
    return null;
  }
}

export function HeaderStart(props: HeaderSlotProps) {
  const { bookKey } = props;
  const { t } = useTranslation();
  const progress = useReaderStore((s) => s.viewStates[bookKey]?.progress ?? null);
  const isPdf = useReaderStore((s) => s.viewStates[bookKey]?.view?.book?.isPDF === true);
  const { logActionDynamic } = useWebLog();
  useEffect(() => setInputUsageRecorder(logActionDynamic), [logActionDynamic]);
  const dataTheme = useReaderStyleSync();
  useEffect(() => {
    document.getElementById(`gridcell-${bookKey}`)?.setAttribute("data-theme", dataTheme);
  }, [bookKey, dataTheme]);
  const config = (() => {
    try {
      return readerFacade().bookData.get(bookKey)?.config ?? null;
    } catch {
      return null;
    }
  })();
  const badge = badgePercent({
    fraction: config?.fraction,
    section: progress?.section,
    pageinfo: progress?.pageinfo,
    isPdf,
  });
  const toggleContents = () => {
    const sidebar = useSidebarStore.getState();
    if (sidebar.sideBarBookKey === bookKey) {
      sidebar.toggleSideBar("contents");
      return;
    }
    sidebar.setSideBarBookKey(bookKey);
    if (!sidebar.isSideBarVisible) sidebar.setSideBarVisible("contents");
  };
  return (
    <>
      {badge !== null ? (
        <span className="reader-header-badge" data-testid="reader-progress-badge">
          {`${badge}%`}
        </span>
      ) : null}
      <Tooltip title={t("reader_toc")} {...TOOLTIP}>
        <Button
          type="text"
          icon={<ProfileOutlined />}
          aria-label={t("reader_toc")}
          onClick={toggleContents}
        />
      </Tooltip>
      {renderHeaderPositions(HEADER_START_POSITIONS, props)}
    </>
  );
}

export function HeaderEnd(props: HeaderSlotProps) {
  const { bookKey, setHeaderMenuOpen } = props;
  const { t } = useTranslation();
  const { modal, message } = App.useApp();
  const { logActionDynamic } = useWebLog();
  const { user } = useAuth();
  const settingsOpen = useDrawerStore((s) => s.activeType === "settings" && s.bookKey === bookKey);
  const signedIn = user?.userId !== undefined && user.userId !== null && user.userId !== "";

  const toggleSettings = () => {
    const drawer = useDrawerStore.getState();
    if (settingsOpen) drawer.closeDrawer();
    else drawer.openDrawer("settings", bookKey);
  };

  const deps = (): DeleteDeps => ({
    library: () => libraryStore.getState().library as unknown as LibraryBook[],
    check: sharedDeleteCheckDeps(confirmSharedDelete(modal, t)),
    confirm: ({ title, content }) =>
      new Promise((resolve) => {
        void modal.confirm({
          title: t(title),
          content: t(content),
          okButtonProps: { danger: true },
          onOk: () => resolve(true),
          onCancel: () => resolve(false),
        });
      }),
    deleteInBatch: async (books) => {
      const service = await getAppService();
      await service.deleteBooksInBatch(books, currentDatabaseName() !== "AppFileSystem");
    },
    removeFromLibrary: (hashes) => libraryStore.getState().removeBooks({ getAppService }, hashes),
    usage: (id) => logActionDynamic({ id }),
    notify: {
      success: (key, title) => void message.success(t(key, { title })),
      error: (key, title) => void message.error(t(key, { title })),
    },
    backToLibrary: () => navigate("/library"),
    log: (text, error) => console.error(text, error),
  });

  const book = bookOf(bookKey);
  const filled = headerMenuItems(bookKey);
  const items: MenuProps["items"] = [
    ...filled.map(({ key, item }) => ({ key, label: t(item.label) })),
    ...(openShare && book && Number(user?.userType) === SHARER_USER_TYPE
      ? [{ key: "share", label: t("common_share") }]
      : []),
    { key: "delete", label: t("common_delete"), danger: true },
  ];
  const onMenu: MenuProps["onClick"] = ({ key }) => {
    const chosen = filled.find((entry) => entry.key === key);
    if (chosen) {
      chosen.item.onSelect(bookKey);
      return;
    }
    if (!book) return;
    if (key === "share") {
      logActionDynamic({ id: "click_reader_headerBar_shareBook" });
      const library = libraryStore.getState().library as unknown as LibraryBook[];
      const source = book.sourceBookId
        ? library.find((entry) => !entry.sourceBookId && entry.bookId === book.sourceBookId)
        : undefined;
      openShare?.(source ?? book);
    } else if (key === "delete") void deleteFromReader(book, deps());
  };

  return (
    <>
      {renderHeaderPositions(HEADER_END_BEFORE_SETTINGS, props)}
      <Tooltip title={t("reader_font_and_layout")} {...TOOLTIP}>
        <Button
          type="text"
          icon={<FontSizeOutlined />}
          aria-label={t("reader_font_and_layout")}
          aria-pressed={settingsOpen}
          className={settingsOpen ? "reader-header-active" : undefined}
          onClick={toggleSettings}
        />
      </Tooltip>
      {signedIn ? (
        <Dropdown menu={{ items, onClick: onMenu }} trigger={["click"]} onOpenChange={setHeaderMenuOpen}>
          <Button type="text" icon={<MoreOutlined />} aria-label={MORE_LABEL} aria-haspopup="menu" />
        </Dropdown>
      ) : null}
      {renderHeaderPositions(HEADER_END_AFTER_MENU, props)}
    </>
  );
}
