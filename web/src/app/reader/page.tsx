// The reader page (route "/reader"): loads the settings and the library once per attempt, then
// shows the book named by the first key of `ids`. A new `ids` re-creates the page's state.
import { Alert, Button, Spin } from "antd";
import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "@/frame/i18n";
import { useSearch } from "@/frame/navigation/hooks";
import { useReaderContentTheme, useTheme } from "@/frame/theme";
import { logger } from "@/log";
import { firstBookKey, isForceReload, rawQueryParam } from "@/reader/address";
import { ReaderBody } from "@/reader/components/ReaderBody";
import { fillHeaderShare } from "@/reader/header/Header";
import { readerFacade, type ReaderSettings } from "@/reader/facade";
import { errorMessageOf } from "@/reader/openErrors";
import { useDrawerStore } from "@/reader/stores/drawerStore";
import { resetReaderStore } from "@/reader/stores/readerStore";
import { startReader } from "@/reader/routeStart";
import { readerArrivals, subscribeReaderArrivals } from "@/reader/visits";
import { ShareHost, openShare } from "@/app/share";
import "@/reader/appFacade";
import "@/reader/installedFeatures";
import "@/reader/reader.css";

fillHeaderShare((book) => openShare([book]));

type StartState =
  { status: "starting" } | { status: "ready"; settings: ReaderSettings } | { status: "failed" };
type StartResult = { run: string; state: StartState };

function useScreenWakeLock(enabled: boolean): void {
  useEffect(() => {
    if (!enabled || !navigator.wakeLock) return;
    let lock: WakeLockSentinel | null = null;
    let gone = false;
    navigator.wakeLock.request("screen").then(
      (sentinel) => (gone ? void sentinel.release() : (lock = sentinel)),
      (error: unknown) => logger.warn("reader.wake_lock.refused", { error: errorMessageOf(error) }),
    );
    return () => {
      gone = true;
      void lock?.release();
    };
  }, [enabled]);
}

function useWindowThemeColour(): void {
  const { palette } = useTheme();
  useEffect(() => {
    let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
    const previous = meta?.content ?? null;
    if (!meta) {
      meta = document.createElement("meta");
      meta.name = "theme-color";
      document.head.append(meta);
    }
    meta.content = palette.container;
    return () => {
      if (previous === null) meta.remove();
      else meta.content = previous;
    };
  }, [palette.container]);
}

/** The drawer pins start from the reading settings, and every change is written back and saved. */
function useDrawerPins(settings: ReaderSettings | null): void {
  useEffect(() => {
    if (!settings) return;
    const read = settings.globalReadSettings ?? {};
    useDrawerStore.setState({
      isAIPinned: read.readerAIDrawerPinned === true,
      isNotesPinned: read.readerNotesDrawerPinned === true,
    });
    return useDrawerStore.subscribe((state, previous) => {
      if (state.isAIPinned === previous.isAIPinned && state.isNotesPinned === previous.isNotesPinned) return;
      const facade = readerFacade();
      const current = facade.settings.get();
      if (!current) return;
      const next: ReaderSettings = {
        ...current,
        globalReadSettings: {
          ...current.globalReadSettings,
          readerAIDrawerPinned: state.isAIPinned,
          readerNotesDrawerPinned: state.isNotesPinned,
        },
      };
      facade.settings.set(next);
      void facade.settings
        .save(next)
        .catch((error: unknown) =>
          logger.warn("reader.settings.save_failed", { error: errorMessageOf(error) }),
        );
    });
  }, [settings]);
}

let attempts = 0;

export default function ReaderPage() {
  const { t } = useTranslation();
  const search = useSearch();
  const ids = rawQueryParam(search, "ids");
  const key = firstBookKey(ids);
  const forceReload = isForceReload(rawQueryParam(search, "forceReload"));
  const [attempt, setAttempt] = useState(() => ++attempts);
  const run = `${attempt}:${key ?? ""}`;
  const [result, setResult] = useState<StartResult | null>(null);
  const start: StartState = result?.run === run ? result.state : { status: "starting" };
  const { syncReaderThemeColor } = useReaderContentTheme();
  const arrival = useSyncExternalStore(subscribeReaderArrivals, readerArrivals);

  useEffect(() => {
    let gone = false;
    const runOf = `${attempt}:${key ?? ""}`;
    startReader(attempt, key).then(
      (settings) => !gone && setResult({ run: runOf, state: { status: "ready", settings } }),
      () => !gone && setResult({ run: runOf, state: { status: "failed" } }),
    );
    return () => {
      gone = true;
    };
  }, [attempt, key]);

  // Without a book the page shows nothing and keeps no state; a book's own state goes when its body
  // closes it (which needs that state to save the position, so it is not reset from here).
  useEffect(() => {
    if (!key) resetReaderStore();
  }, [key]);

  const settings = start.status === "ready" ? start.settings : null;
  useScreenWakeLock(settings?.screenWakeLock === true);
  useWindowThemeColour();
  useDrawerPins(settings);
  const readerThemeColor = settings?.globalViewSettings?.readerThemeColor;
  useEffect(() => {
    if (typeof readerThemeColor === "string" && readerThemeColor) syncReaderThemeColor(readerThemeColor);
  }, [readerThemeColor, syncReaderThemeColor]);

  if (start.status === "failed")
    return (
      <div className="reader-page reader-page-centre">
        <Alert
          type="error"
          title={t("common_operation_failed")}
          action={
            <Button onClick={() => setAttempt(++attempts)} size="small">
              {t("common_retry")}
            </Button>
          }
        />
      </div>
    );
  if (!settings?.globalReadSettings)
    return (
      <div className="reader-page reader-page-centre">
        <Spin size="large" />
      </div>
    );
  return (
    <div className="reader-page">
      {key ? (
        <ReaderBody
          key={`${ids ?? ""}|${forceReload}|${arrival}`}
          bookKey={key}
          forceReload={forceReload}
          search={search}
        />
      ) : null}
      <ShareHost />
    </div>
  );
}
