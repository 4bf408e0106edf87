// The full-window media preview: position, previous and next, close; images zoom and rotate,
// videos play at once. Only object URLs the page made or https addresses reach it.
import { Button } from "antd";
import { useEffect, useReducer } from "react";
import { useTranslation } from "@/frame/i18n";
import { VideoWithTimeLeft } from "./VideoWithTimeLeft";
import { openPreview, previewKey, previewReducer, type PreviewAction } from "@/services/feedback/preview";

export interface PreviewItem {
  url: string;
  kind: "image" | "video";
}

export function MediaPreview({
  items,
  start,
  onClose,
}: {
  items: PreviewItem[];
  start: number;
  onClose(): void;
}) {
  const { t } = useTranslation();
  const [state, dispatch] = useReducer(previewReducer, openPreview(start, items.length));
  const item = items[state.index];
  const isImage = item?.kind === "image";

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = previewKey(event.key, isImage);
      if (!action) return;
      event.preventDefault();
      event.stopPropagation();
      if (action === "close") onClose();
      else dispatch(action);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [isImage, onClose]);

  if (!item) return null;
  const act = (action: PreviewAction) => () => dispatch(action);
  return (
    <div
      className="feedback-preview"
      data-testid="feedback-preview"
      role="dialog"
      aria-modal="true"
      onWheel={(event) => isImage && dispatch(event.deltaY < 0 ? "zoomIn" : "zoomOut")}
    >
      <header>
        <span>{`${state.index + 1} / ${items.length}`}</span>
        {isImage ? (
          <span className="feedback-preview-tools">
            <Button onClick={act("zoomOut")}>−</Button>
            <span>{`${Math.round(state.zoom * 100)}%`}</span>
            <Button onClick={act("zoomIn")}>+</Button>
            <Button onClick={act("rotateLeft")}>⟲</Button>
            <Button onClick={act("rotateRight")}>⟳</Button>
            <Button onClick={act("reset")}>{t("str_feedback_preview_reset")}</Button>
          </span>
        ) : null}
        <Button aria-label={t("common_close")} onClick={onClose}>
          ×
        </Button>
      </header>
      <Button className="feedback-preview-previous" disabled={state.index === 0} onClick={act("previous")}>
        ‹
      </Button>
      {isImage ? (
        <img
          src={item.url}
          alt=""
          style={{ transform: `scale(${state.zoom}) rotate(${state.rotation}deg)` }}
        />
      ) : (
        <VideoWithTimeLeft src={item.url} autoPlay controls />
      )}
      <Button
        className="feedback-preview-next"
        disabled={state.index === items.length - 1}
        onClick={act("next")}
      >
        ›
      </Button>
    </div>
  );
}
