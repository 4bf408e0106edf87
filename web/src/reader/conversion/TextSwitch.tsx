// The header's PDF/text switch: a button, a disabled button, a progress circle or the first-use
// tip, by the conversion state of the open book. The service side of the flows comes from the
// installed `ConversionDeps` factory; without one only the states that need no service show.
import { App, Button, Progress, Tooltip } from "antd";
import type { MessageInstance } from "antd/es/message/interface";
import type { HookAPI as ModalApi } from "antd/es/modal/useModal";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import { readerFacade } from "../facade";
import { HEADER_TOOLTIP } from "../header/positions";
import type { HeaderSlotProps } from "../slots";
import {
  type Conversion,
  type ConversionDeps,
  type ConversionState,
  PDF_CONVERSION,
  createConversion,
} from "./flows";
import { type SwitchAction, type SwitchView, sourcePdfCandidates, switchView } from "./rules";

export const TIP_KEY = "pdf2epub-tip";

/** The page's toasts and dialogs (from the component library's app context, so themed as the page). */
export interface SwitchUi {
  message?: MessageInstance;
  modal?: ModalApi;
}

type DepsFactory = (bookKey: string, ui: SwitchUi) => ConversionDeps | null;

let depsFactory: DepsFactory | null = null;

/** Installs what the flows need from the service and the library for an open book. */
export function installConversionDeps(factory: DepsFactory | null): void {
  depsFactory = factory;
}

const isPdf = (format: unknown) => String(format ?? "").toUpperCase() === "PDF";

interface Props {
  view: SwitchView;
  onAction: (action: SwitchAction) => void;
  onTipDone: () => void;
}

/** What the switch shows for one state. */
export function TextSwitchView({ view, onAction, onTipDone }: Props) {
  const { t } = useTranslation();
  switch (view.kind) {
    case "none":
      return null;
    case "disabled":
      return (
        <Tooltip title={t(view.label)} {...HEADER_TOOLTIP}>
          <Button type="text" disabled data-testid="pdf-text-switch" aria-label={t(view.label)}>
            {t("reader_pdf_convert_to_text")}
          </Button>
        </Tooltip>
      );
    case "progress":
      return (
        <Tooltip title={t(view.label, view.params)} {...HEADER_TOOLTIP}>
          <span data-testid="pdf-text-switch" role="progressbar" aria-valuenow={view.percent}>
            <Progress
              type="circle"
              size={32}
              percent={view.percent}
              strokeColor={view.tone === "grey" ? "#9e9e9e" : undefined}
            />
          </span>
        </Tooltip>
      );
    case "tip":
      return (
        <Tooltip
          open
          color="#1a1a1a"
          placement="bottomLeft"
          styles={{ root: { maxWidth: 320 } }}
          title={
            <span>
              {"✨"}
              {t(view.label)}{" "}
              <Button size="small" type="link" onClick={onTipDone}>
                {t("common_got_it")}
              </Button>
            </span>
          }
        >
          <Button type="text" data-testid="pdf-text-switch" onClick={() => onAction(view.action)}>
            {t(view.action === "open" ? "reader_pdf_view_as_text" : "reader_pdf_convert_to_text")}
          </Button>
        </Tooltip>
      );
    case "button":
      return (
        <Button type="text" data-testid="pdf-text-switch" onClick={() => onAction(view.action)}>
          {t(view.label)}
          {view.badge ? <span className="reader-pdf-switch-badge" aria-hidden /> : null}
        </Button>
      );
  }
}

/** The switch of an open book: a PDF, or a text version made from one. */
export function PdfTextSwitch({ bookKey }: Pick<HeaderSlotProps, "bookKey">) {
  const data = readerFacade().bookData.get(bookKey);
  const book = data?.book ?? null;
  const derivedFromPdf =
    !!book?.sourceBookId && sourcePdfCandidates(book.sourceBookId, readerFacade().library.get()).length > 0;
  const shown = !!book && (isPdf(book.format) || derivedFromPdf);
  const encrypted = !!book?.pdfEncrypted;
  const [state, setState] = useState<ConversionState | null>(null);
  const conversion = useRef<Conversion | null>(null);
  const [tipDismissed, setTipDismissed] = useState(() => getLocalCacheItem(TIP_KEY) === true);
  const { message, modal } = App.useApp();
  useEffect(() => {
    const deps = shown && !encrypted ? (depsFactory?.(bookKey, { message, modal }) ?? null) : null;
    if (!deps) return;
    const next = createConversion(deps, PDF_CONVERSION, setState);
    conversion.current = next;
    if (!derivedFromPdf) void next.refresh();
    return () => {
      next.close();
      if (conversion.current === next) conversion.current = null;
    };
  }, [bookKey, shown, encrypted, derivedFromPdf, message, modal]);
  if (!shown) return null;
  const view = switchView({
    derivedFromPdf,
    encrypted,
    uploading: state?.uploading ?? false,
    uploadPercent: state?.uploadPercent,
    status: state?.status ?? null,
    isGuest: readerFacade().currentAccount() === null,
    hasEpubBookId: !!book?.epubBookId,
    tipDismissed,
    downloading: state?.downloading ?? false,
    percent: state?.percent ?? 0,
    badge: state?.badge ?? false,
  });
  const onAction = (action: SwitchAction) => {
    const current = conversion.current;
    if (!current) return;
    if (action === "convert") void current.start();
    else if (action === "open") void current.openTextVersion();
    else void current.backToPdf();
  };
  const onTipDone = () => {
    setLocalCacheItems({ [TIP_KEY]: true });
    setTipDismissed(true);
  };
  return <TextSwitchView view={view} onAction={onAction} onTipDone={onTipDone} />;
}
