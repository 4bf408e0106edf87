// The library layout around every page at or below "/library": the side bar with its pages and the
// user menu (or sign-in), the import progress pill, and the browser's leave confirmation while an
// import runs.
import {
  BookOutlined,
  FormOutlined,
  LoginOutlined,
  MenuFoldOutlined,
  MenuUnfoldOutlined,
  SearchOutlined,
  SoundOutlined,
  UserOutlined,
} from "@ant-design/icons";
import { Button, Dropdown, Tooltip } from "antd";
import { useEffect, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { FeedbackEntry } from "@/app/feedback/FeedbackEntry";
import { useEnv } from "@/frame/env";
import { useTranslation } from "@/frame/i18n";
import { usePathname } from "@/frame/navigation/hooks";
import { navigate } from "@/frame/navigation/navigate";
import { useAuth } from "@/services/auth";
import { groupStore } from "@/store";
import { importStore } from "@/store/import/importStore";
import { ImportPill } from "./components/ImportPill";
import "./library.css";

export const SIDEBAR_COLLAPSED_KEY = "librarySidebarCollapsed";

const NAV_ITEMS = [
  { key: "library", label: "nav_my_library", icon: <BookOutlined /> },
  { key: "library/libraryFindBooks", label: "nav_find_books", icon: <SearchOutlined />, global: true },
  { key: "library/notes", label: "reader_note_list", icon: <FormOutlined /> },
  { key: "library/voices", label: "voice_my_voices", icon: <SoundOutlined /> },
] as const;

function readCollapsed(): boolean {
  try {
    return localStorage.getItem(SIDEBAR_COLLAPSED_KEY) === "true";
  } catch {
    return false;
  }
}

export default function LibraryLayout({ children }: { children?: ReactNode }) {
  const { t } = useTranslation();
  const { domestic } = useEnv();
  const auth = useAuth();
  const pathname = usePathname();
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const importing = useStore(importStore, (state) => state.importingStatus === 1);

  useEffect(() => {
    document.title = t("common_app_title");
  }, [t]);

  useEffect(() => {
    if (!importing) return;
    const warn = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", warn);
    return () => window.removeEventListener("beforeunload", warn);
  }, [importing]);

  const toggle = () => {
    const next = !collapsed;
    setCollapsed(next);
    try {
      localStorage.setItem(SIDEBAR_COLLAPSED_KEY, String(next));
    } catch {
      // The choice only lasts for this page then.
    }
  };

  const go = (key: string) => {
    groupStore.getState().setSelectedId("");
    navigate(`/${key}`);
  };
  const signedIn = !auth.isGuest && Boolean(auth.user?.userId);
  const userMenu = {
    items: [
      { key: "settings", label: t("nav_settings") },
      { key: "logout", label: t("auth_sign_out") },
    ],
    onClick: ({ key }: { key: string }) => {
      if (key === "settings") navigate("/library/profiles");
      else void auth.logout();
    },
  };

  return (
    <div className={`library-layout${collapsed ? " collapsed" : ""}`}>
      <nav className="library-sidebar" aria-label={t("nav_my_library")}>
        <Button
          type="text"
          className="sidebar-toggle"
          aria-label={t(collapsed ? "nav_expand_sidebar" : "nav_collapse_sidebar")}
          icon={collapsed ? <MenuUnfoldOutlined /> : <MenuFoldOutlined />}
          onClick={toggle}
        />
        <ul>
          {NAV_ITEMS.filter((item) => !("global" in item) || !domestic).map((item) => {
            const active = pathname === `/${item.key}`;
            return (
              <li key={item.key}>
                <Tooltip title={collapsed ? t(item.label) : ""} placement="right">
                  <button
                    type="button"
                    className={`sidebar-item${active ? " active" : ""}`}
                    onClick={() => go(item.key)}
                  >
                    {item.icon}
                    {!collapsed && <span>{t(item.label)}</span>}
                  </button>
                </Tooltip>
              </li>
            );
          })}
        </ul>
        <div className="sidebar-user">
          <FeedbackEntry collapsed={collapsed} />
          {signedIn ? (
            <Dropdown menu={userMenu} trigger={["click"]}>
              <button type="button" className="sidebar-item">
                <UserOutlined />
                {!collapsed && <span>{String(auth.user?.nickname ?? auth.user?.email ?? "")}</span>}
              </button>
            </Dropdown>
          ) : (
            <button type="button" className="sidebar-item" onClick={() => navigate("/auth")}>
              <LoginOutlined />
              {!collapsed && <span>{t("nav_sign_in_up")}</span>}
            </button>
          )}
        </div>
      </nav>
      <main className="library-main">{children}</main>
      <ImportPill />
    </div>
  );
}
