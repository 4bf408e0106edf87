// The drop overlay of the library page and the document's own file drops. In the desktop shell the
// dropped files reach the page through the outside-files inbox as a "drop" batch, and the webview's
// own drop event is cancelled so that one drop imports once. In a plain browser the document's
// drop is the import.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { isDesktopShell, isModalDialogVisible } from "@/bridge";
import { useTranslation } from "./i18n";

export const DRAG_LEAVE_DELAY = 160;
const UPLOAD_CONTROL = 'input[type="file"], .ant-upload, .quorvel-upload';

const OVERLAY_STYLE: CSSProperties = {
  position: "fixed",
  inset: 0,
  zIndex: 2000,
  display: "flex",
  alignItems: "center",
  justifyContent: "center",
  background: "rgba(0, 0, 0, 0.45)",
  pointerEvents: "none",
};
const TEXT_STYLE: CSSProperties = {
  padding: "24px 40px",
  border: "2px dashed rgba(255, 255, 255, 0.85)",
  borderRadius: 12,
  color: "#fff",
  fontSize: 18,
};

const carriesFiles = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes("Files");

/** In the shell: cancels the webview's own handling of dropped files, wherever they land. */
function useCancelShellDrops(): void {
  useEffect(() => {
    if (!isDesktopShell()) return;
    const cancel = (event: DragEvent) => {
      if (carriesFiles(event)) event.preventDefault();
    };
    document.addEventListener("dragover", cancel);
    document.addEventListener("drop", cancel);
    return () => {
      document.removeEventListener("dragover", cancel);
      document.removeEventListener("drop", cancel);
    };
  }, []);
}

/**
 * In a plain browser: true while files are dragged over the document and dropping is possible
 * (hidden 160 ms after the last drag-leave); dropped files outside an upload control go to `onDrop`.
 */
function useBrowserDrops(ready: boolean, onDrop: (files: File[]) => void): boolean {
  const [visible, setVisible] = useState(false);
  const drop = useRef(onDrop);
  useEffect(() => {
    drop.current = onDrop;
  }, [onDrop]);
  useEffect(() => {
    if (isDesktopShell() || !ready) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const clear = () => clearTimeout(timer);
    const over = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      clear();
      setVisible(!isModalDialogVisible());
    };
    const leave = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      clear();
      timer = setTimeout(() => setVisible(false), DRAG_LEAVE_DELAY);
    };
    const dropped = (event: DragEvent) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      clear();
      setVisible(false);
      const target = event.target as Element | null;
      if (isModalDialogVisible() || target?.closest?.(UPLOAD_CONTROL)) return;
      const files = Array.from(event.dataTransfer?.files ?? []);
      if (files.length > 0) drop.current(files);
    };
    document.addEventListener("dragenter", over);
    document.addEventListener("dragover", over);
    document.addEventListener("dragleave", leave);
    document.addEventListener("drop", dropped);
    return () => {
      clear();
      setVisible(false);
      document.removeEventListener("dragenter", over);
      document.removeEventListener("dragover", over);
      document.removeEventListener("dragleave", leave);
      document.removeEventListener("drop", dropped);
    };
  }, [ready]);
  return visible && ready;
}

export interface DropOverlayProps {
  /** Dropping is possible: the library page is shown and ready for its account. */
  ready: boolean;
  /** The shell's drag state (files over the window). */
  shellDragActive: boolean;
  onBrowserDrop: (files: File[]) => void;
}

export function DropOverlay({ ready, shellDragActive, onBrowserDrop }: DropOverlayProps) {
  const { t } = useTranslation();
  useCancelShellDrops();
  const browserActive = useBrowserDrops(ready, onBrowserDrop);
  if (!(shellDragActive || browserActive)) return null;
  return (
    <div className="quorvel-drop-overlay" role="status" data-testid="drop-overlay" style={OVERLAY_STYLE}>
      <div style={TEXT_STYLE}>{t("library_import_release")}</div>
    </div>
  );
}
