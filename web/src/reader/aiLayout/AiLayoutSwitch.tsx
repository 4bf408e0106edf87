// The header's AI layout button of a text book or of its optimised version: a reflow or return
// icon, a progress circle while the service works, or the first-run hint.
import { App, Button, Progress, Tooltip } from "antd";
import { ColumnHeightOutlined, RollbackOutlined } from "@ant-design/icons";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import { readerFacade } from "../facade";
import { HEADER_TOOLTIP } from "../header/positions";
import type { HeaderSlotProps } from "../slots";
import type { ConversionState } from "../conversion/flows";
import { type AiLayout, type AiLayoutDeps, createAiLayout } from "./flows";
import type { LayoutUi } from "./appDeps";
import {
  type LayoutAction,
  type LayoutButton,
  PROGRESS_COLOR,
  TIP_DISMISSED,
  isLayoutSource,
  layoutButton,
  layoutSourceOf,
} from "./rules";
import "./aiLayout.css";

let depsFactory: ((bookKey: string, ui: LayoutUi) => AiLayoutDeps | null) | null = null;

/** Installs what the flows need from the service and the library for an open book. */
export function installLayoutDeps(factory: typeof depsFactory): void {
  depsFactory = factory;
}

const TEST_ID = "ai-layout-switch";

interface Props {
  view: LayoutButton;
  onAction: (action: LayoutAction) => void;
  onTipDone: () => void;
}

/** What the button shows for one state. */
export function AiLayoutSwitchView({ view, onAction, onTipDone }: Props) {
  const { t } = useTranslation();
  switch (view.kind) {
    case "none":
      return null;
    case "disabled":
      return (
        <Tooltip title={t(view.label)} {...HEADER_TOOLTIP}>
          <Button
            type="text"
            disabled
            data-testid={TEST_ID}
            aria-label={t(view.label)}
            icon={<ColumnHeightOutlined />}
          />
        </Tooltip>
      );
    case "progress":
      return (
        <span data-testid={TEST_ID} role="progressbar" aria-valuenow={view.percent}>
          <Progress type="circle" size={24} percent={view.percent} strokeColor={PROGRESS_COLOR} />
        </span>
      );
    case "tip":
      return (
        <Tooltip
          open
          color="#1a1a1a"
          placement="bottomLeft"
          styles={{ root: { maxWidth: 320 } }}
          title={
            <span data-testid="ai-layout-hint">
              {"✨"}
              {t(view.label)}{" "}
              <Button size="small" type="link" onClick={onTipDone}>
                {t("common_got_it")}
              </Button>
            </span>
          }
        >
          <Button
            type="text"
            data-testid={TEST_ID}
            aria-label={t(view.action === "open" ? "ai_layout_view_optimized" : "ai_layout_title")}
            icon={<ColumnHeightOutlined />}
            onClick={() => onAction(view.action)}
          />
        </Tooltip>
      );
    case "button":
      return (
        <Tooltip title={t(view.label)} {...HEADER_TOOLTIP}>
          <Button
            type="text"
            data-testid={TEST_ID}
            aria-label={t(view.label)}
            className={view.blink ? "reader-ai-layout-blink" : undefined}
            data-blink={view.blink ? "true" : undefined}
            icon={view.icon === "return" ? <RollbackOutlined /> : <ColumnHeightOutlined />}
            onClick={() => onAction(view.action)}
          />
        </Tooltip>
      );
  }
}

/** The button of an open book: a text book, or the optimised version made from one. */
export function AiLayoutSwitch({
  bookKey,
  setHeaderMenuOpen,
}: Pick<HeaderSlotProps, "bookKey" | "setHeaderMenuOpen">) {
  const { message, modal } = App.useApp();
  const book = readerFacade().bookData.get(bookKey)?.book ?? null;
  const onVersion = !!layoutSourceOf(book, readerFacade().library.get());
  const shown = onVersion || isLayoutSource(book);
  const [state, setState] = useState<ConversionState | null>(null);
  const layout = useRef<AiLayout | null>(null);
  const [tipDismissed, setTipDismissed] = useState(() => getLocalCacheItem(TIP_DISMISSED) === true);
  useEffect(() => {
    const deps = shown ? (depsFactory?.(bookKey, { message, modal }) ?? null) : null;
    if (!deps) return;
    const next = createAiLayout(deps, setState);
    layout.current = next;
    if (!onVersion) void next.refresh();
    return () => {
      next.close();
      if (layout.current === next) layout.current = null;
    };
  }, [bookKey, shown, onVersion, message, modal]);
  const view = shown
    ? layoutButton({
        onVersion,
        uploading: state?.uploading ?? false,
        downloading: state?.downloading ?? false,
        status: state?.status ?? null,
        isGuest: readerFacade().currentAccount() === null,
        hasEpubBookId: !!book?.epubBookId,
        tipDismissed,
        percent: state?.percent ?? 0,
      })
    : ({ kind: "none" } as const);
  const tipShown = view.kind === "tip";
  useEffect(() => {
    if (!tipShown) return;
    setHeaderMenuOpen(true);
    return () => setHeaderMenuOpen(false);
  }, [tipShown, setHeaderMenuOpen]);
  const onAction = (action: LayoutAction) => {
    const current = layout.current;
    if (!current) return;
    if (action === "start") void current.start();
    else if (action === "open") void current.open();
    else void current.back();
  };
  const onTipDone = () => {
    setLocalCacheItems({ [TIP_DISMISSED]: true });
    setTipDismissed(true);
  };
  return <AiLayoutSwitchView view={view} onAction={onAction} onTipDone={onTipDone} />;
}
