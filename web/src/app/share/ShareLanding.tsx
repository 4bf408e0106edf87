// The landing page of a shared link: the shared books, selection, and the open action by platform.
// Service text is shown as text; covers go through the safe-URL rule; every navigation goes to one
// of the fixed targets of `landingFlow`, in the top window when the page is framed.
import { Button, Checkbox, Spin } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import { Trans } from "react-i18next";
import { brand, brandRewrite } from "@/frame/brand";
import { i18n, useTranslation } from "@/frame/i18n";
import { usePathname, useSearch, useShareCode } from "@/frame/navigation/hooks";
import { navigate } from "@/frame/navigation/navigate";
import { isInsideTarget, resolveTarget } from "@/frame/navigation/targets";
import { useWebLog } from "@/frame/weblog/WebLogProvider";
import { shareApi } from "@/services/share";
import { libraryStore } from "@/store/libraryStores";
import { defaultCoverOf, isSafeCoverUrl } from "@/store/covers";
import type { LibraryBook } from "@/store/shelf";
import {
  consoleRequested,
  createTapTrigger,
  initWithRetries,
  parseShareCode,
  platformOf,
  runLandingAction,
  type LandingActionDeps,
} from "./landingFlow";
import { captureLogs, type LogCapture } from "./logCapture";
import { LogConsole } from "./LogConsole";
import { linkableUrl } from "./panelFlow";
import { SHARE_LOG, shareLog } from "./shareLog";
import { configureWechat, wechatSettings } from "./wechat";
import "./share.css";

export interface SharedBook {
  bookId: string;
  title: string;
  author: string;
  coverUrl: string;
}

interface ShareDetail {
  shareId: string;
  title: string;
  description: string;
  books: SharedBook[];
}

type Load = { status: "loading" } | { status: "ready"; detail: ShareDetail } | { status: "deleted" };

// The mobile apps' and the browser extension's download pages: deployment settings; a link only
// when set to an http or https address.
const appLinks = [
  { label: "download_app_store_name", href: linkableUrl(brand.iosAppUrl) },
  {
    label: "download_google_play_name",
    href: linkableUrl(String(import.meta.env.VITE_QV_ANDROID_APP_URL ?? "")),
  },
  {
    label: "download_chrome_web_store",
    href: linkableUrl(String(import.meta.env.VITE_QV_EXTENSION_URL ?? "")),
  },
].filter((link): link is { label: string; href: string } => link.href !== null);

const text = (value: unknown) => (typeof value === "string" ? value : value == null ? "" : String(value));

/** The service's detail as plain values; anything else in it is dropped. */
export function readDetail(data: unknown, code: string): ShareDetail {
  const record = (typeof data === "object" && data !== null ? data : {}) as Record<string, unknown>;
  const books = Array.isArray(record.books) ? (record.books as Record<string, unknown>[]) : [];
  return {
    shareId: text(record.shareId) || code,
    title: text(record.title),
    description: text(record.descrption),
    books: books
      .filter((book) => typeof book === "object" && book !== null && text(book.bookId))
      .map((book) => ({
        bookId: text(book.bookId),
        title: text(book.title),
        author: text(book.author),
        coverUrl: text(book.coverUrl),
      })),
  };
}

function setDescription(content: string): void {
  let meta = document.querySelector<HTMLMetaElement>('meta[name="description"]');
  if (!meta) {
    meta = document.createElement("meta");
    meta.name = "description";
    document.head.append(meta);
  }
  meta.content = content;
}

const framed = () => {
  try {
    return window.top !== window.self;
  } catch {
    return true;
  }
};

/** Goes to a fixed target: the top window when framed, in-page navigation for our own pages. */
export function goTo(target: string): void {
  const url = resolveTarget(target);
  if (!url) return;
  if (framed()) {
    try {
      window.top!.location.href = url.href;
      return;
    } catch {
      // A top window that refuses us: leave from this frame instead.
    }
  }
  if (isInsideTarget(url)) navigate(target);
  else window.location.href = url.href;
}

function hiddenWithin(ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const done = (hidden: boolean) => {
      clearTimeout(timer);
      document.removeEventListener("visibilitychange", onChange);
      window.removeEventListener("pagehide", onHide);
      resolve(hidden);
    };
    const onChange = () => document.visibilityState === "hidden" && done(true);
    const onHide = () => done(true);
    const timer = setTimeout(() => done(false), ms);
    document.addEventListener("visibilitychange", onChange);
    window.addEventListener("pagehide", onHide);
  });
}

function localKey(bookId: string): string | null {
  const library = libraryStore.getState().library as unknown as LibraryBook[];
  const found = library.find((book) => book.bookId === bookId && !book.deletedAt);
  return found ? (found.sourceBookId ? found.hash : (found.bookId ?? found.hash)) : null;
}

function Cover({ book }: { book: SharedBook }) {
  const src = isSafeCoverUrl(book.coverUrl) ? book.coverUrl : defaultCoverOf({ title: book.title });
  return <img className="share-landing-cover" src={src} alt="" />;
}

/** WeChat's open-app tag: WeChat draws the template's button; a launch error falls back. */
export function WechatOpenTag(props: { label: string; extinfo: string; onFallback: () => void }) {
  const host = useRef<HTMLDivElement>(null);
  const fallback = useRef(props.onFallback);
  useEffect(() => {
    fallback.current = props.onFallback;
  });
  useEffect(() => {
    const tag = document.createElement("wx-open-launch-app");
    tag.setAttribute("appid", wechatSettings.openAppId);
    tag.setAttribute("extinfo", props.extinfo);
    const template = document.createElement("script");
    template.type = "text/wxtag-template";
    const button = document.createElement("button");
    button.className = "share-wx-button";
    button.textContent = props.label;
    template.textContent = button.outerHTML;
    tag.append(template);
    const onError = () => fallback.current();
    tag.addEventListener("error", onError);
    host.current?.append(tag);
    return () => {
      tag.removeEventListener("error", onError);
      tag.remove();
    };
  }, [props.label, props.extinfo]);
  return <div ref={host} data-testid="share-wx-tag" />;
}

function useWechatReady(active: boolean): boolean {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    if (!active) return;
    let gone = false;
    void initWithRetries(
      configureWechat,
      (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      (message, error) => console.warn(message, error),
    ).then((ok) => !gone && setReady(ok));
    return () => {
      gone = true;
    };
  }, [active]);
  return ready;
}

// The console shows what the page logged since the landing page first came up.
let pageCapture: LogCapture | null = null;
const landingCapture = () => (pageCapture ??= captureLogs());
const clock = () => Date.now();

function useLogConsole() {
  const search = useSearch();
  const [tapped, setTapped] = useState(false);
  const [closed, setClosed] = useState(false);
  const [trigger] = useState(() => createTapTrigger(clock));
  useEffect(() => void landingCapture(), []);
  const open = tapped || (consoleRequested(search) && !closed);
  return {
    capture: open ? landingCapture() : null,
    tap: () => {
      if (trigger.tap()) setTapped(true);
    },
    close: () => {
      setTapped(false);
      setClosed(true);
    },
  };
}

function tryAppLink(target: string): void {
  window.location.assign(target);
}

export function ShareLanding() {
  const code = parseShareCode(useShareCode(), usePathname());
  return <Landing key={code ?? ""} code={code} />;
}

function Landing({ code }: { code: string | null }) {
  const { t } = useTranslation();
  const { logActionDynamic } = useWebLog();
  const [load, setLoad] = useState<Load>(code ? { status: "loading" } : { status: "deleted" });
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [guide, setGuide] = useState(false);
  const [busy, setBusy] = useState(false);
  const platform = useMemo(() => platformOf(navigator.userAgent), []);
  const wechatReady = useWechatReady(platform === "wechat-android");
  const logConsole = useLogConsole();
  const reported = useRef<string | null>(null);

  useEffect(() => {
    if (!code) return;
    let gone = false;
    shareApi
      .shareDetail(code)
      .then((answer) => {
        if (gone) return;
        const detail = readDetail(answer.data, code);
        document.title = brandRewrite(detail.title);
        setDescription(detail.description);
        setSelected(new Set(detail.books.map((book) => book.bookId)));
        setLoad(detail.books.length > 0 ? { status: "ready", detail } : { status: "deleted" });
        if (reported.current !== code) {
          reported.current = code;
          logActionDynamic({
            id: "show_share",
            action: "show",
            type: detail.books.length > 1 ? "multiple" : "single",
            status: detail.books.length === 0 ? "deleted" : "active",
          });
        }
      })
      .catch((error: unknown) => {
        if (gone) return;
        shareLog("error", SHARE_LOG.detailFailed, {
          error: error instanceof Error ? error.message : String(error),
        });
        setLoad({ status: "deleted" });
      });
    return () => {
      gone = true;
    };
  }, [code, logActionDynamic]);

  const deps: LandingActionDeps = {
    platform,
    go: goTo,
    tryAppLink,
    hiddenWithin,
    showGuide: () => setGuide(true),
    addToShelf: (shareId, bookIds) => shareApi.addToShelf(shareId, bookIds, true),
    localKey,
  };

  const act = (detail: ShareDetail) => {
    if (busy) return;
    setBusy(true);
    const ids = detail.books.map((book) => book.bookId).filter((id) => selected.has(id));
    runLandingAction(detail.shareId, ids, deps)
      .catch((error: unknown) => console.error("share action failed", error))
      .finally(() => setBusy(false));
  };

  const openButton = (detail: ShareDetail) => {
    const button = (
      <Button
        type="primary"
        size="large"
        disabled={selected.size === 0}
        loading={busy}
        onClick={() => act(detail)}
        data-testid="share-open"
      >
        {t("share_open_in_app")}
      </Button>
    );
    // Without the mobile app's WeChat identifier the open tag has nothing to launch.
    if (!wechatReady || !wechatSettings.openAppId) return button;
    const ids = detail.books.map((book) => book.bookId).filter((id) => selected.has(id));
    return (
      <WechatOpenTag
        label={t("share_open_in_app")}
        extinfo={new URLSearchParams({ shareId: detail.shareId, bookids: ids.join(",") }).toString()}
        onFallback={() => act(detail)}
      />
    );
  };

  const toggle = (bookId: string) =>
    setSelected((previous) => {
      const next = new Set(previous);
      if (next.has(bookId)) next.delete(bookId);
      else next.add(bookId);
      return next;
    });

  let body;
  if (load.status === "loading") body = <Spin size="large" />;
  else if (load.status === "deleted")
    body = (
      <p className="share-deleted" data-testid="share-deleted">
        {t("share_files_deleted")}
      </p>
    );
  else if (load.detail.books.length === 1) {
    const book = load.detail.books[0]!;
    body = (
      <div className="share-landing-book">
        <Cover book={book} />
        <strong>{book.title}</strong>
        <span>{book.author}</span>
        {openButton(load.detail)}
      </div>
    );
  } else {
    const detail = load.detail;
    const all = selected.size === detail.books.length;
    body = (
      <>
        <div className="share-landing-select">
          <Checkbox
            checked={all}
            indeterminate={selected.size > 0 && !all}
            onChange={() => setSelected(all ? new Set() : new Set(detail.books.map((book) => book.bookId)))}
          >
            <Trans
              i18n={i18n}
              i18nKey="library_batch_books_selected"
              values={{ count: selected.size }}
              components={{ bold: <b /> }}
            />
          </Checkbox>
        </div>
        <ul className="share-landing-list">
          {detail.books.map((book) => (
            <li key={book.bookId}>
              <Checkbox
                checked={selected.has(book.bookId)}
                onChange={() => toggle(book.bookId)}
                aria-label={book.title}
              />
              <Cover book={book} />
              <span>
                <strong>{book.title}</strong>
                <br />
                {book.author}
              </span>
            </li>
          ))}
        </ul>
        {openButton(detail)}
      </>
    );
  }

  return (
    <div className="share-landing">
      <header className="share-landing-header">
        <a
          href="/"
          onClick={(event) => {
            event.preventDefault();
            goTo("/");
          }}
        >
          <img src={brand.logo} alt={brand.name} height={28} />
        </a>
        <nav className="share-landing-links">
          {appLinks.map((link) => (
            <a
              key={link.label}
              href={link.href}
              rel="noreferrer noopener"
              onClick={(event) => {
                event.preventDefault();
                navigate(link.href);
              }}
            >
              {t(link.label)}
            </a>
          ))}
          <a
            href="/library"
            onClick={(event) => {
              event.preventDefault();
              goTo("/library");
            }}
          >
            {t("share_web_app")}
          </a>
        </nav>
      </header>
      <main className="share-landing-body">{body}</main>
      {guide ? (
        <div className="share-guide" role="dialog" onClick={() => setGuide(false)}>
          <p>{t("wechat_browser_step_one")}</p>
          <p>{t("wechat_browser_step_two")}</p>
        </div>
      ) : null}
      <div className="share-console-trigger" data-testid="share-console-trigger" onClick={logConsole.tap} />
      {logConsole.capture ? <LogConsole capture={logConsole.capture} onClose={logConsole.close} /> : null}
    </div>
  );
}
