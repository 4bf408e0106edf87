// The cover editor: the current cover, the service's candidates (asked again every 5 s while they
// are being generated, never after the dialog closed) and an uploaded image cropped in a
// 200 × 300 frame.
import { App, Button, Modal, Upload } from "antd";
import { useEffect, useRef, useState, type PointerEvent, type WheelEvent } from "react";
import { useTranslation } from "@/frame/i18n";
import type { LibraryBook } from "@/store/shelf";
import {
  FRAME_HEIGHT,
  FRAME_WIDTH,
  INITIAL_CROP,
  clampCrop,
  cropCover,
  isCoverType,
  wheelZoom,
  type CoverCrop,
} from "./coverCrop";
import { displayCoverOf } from "@/store/covers";
import { candidatesOf, type CoverCandidate, type CoverQuery } from "./coverCandidates";

export const COVER_POLL_MS = 5_000;

export interface CoverEditPorts {
  /** POST "/bookshelves/books/cover/recommendations/query" of the service API. */
  query: (book: LibraryBook) => Promise<CoverQuery>;
  /** Saves an uploaded crop; answers the new URL (or a display URL for it). */
  uploadCrop: (book: LibraryBook, file: File) => Promise<string>;
  /** Chooses the default ("DEFAULT") or a recommendation ("RECOMMEND" with its id). */
  select: (book: LibraryBook, candidate: CoverCandidate) => Promise<void>;
  /** Applies the chosen URL as the book's cover. */
  apply: (book: LibraryBook, url: string) => Promise<void>;
}

interface Picked {
  file: File;
  url: string;
  width: number;
  height: number;
}

export function CoverEditDialog({
  book,
  ports,
  onClose,
}: {
  book: LibraryBook | null;
  ports: CoverEditPorts;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const [query, setQuery] = useState<CoverQuery | null>(null);
  const [chosen, setChosen] = useState<CoverCandidate | null>(null);
  const [picked, setPicked] = useState<Picked | null>(null);
  const [crop, setCrop] = useState<CoverCrop>(INITIAL_CROP);
  const [busy, setBusy] = useState(false);
  const drag = useRef<{ x: number; y: number; crop: CoverCrop } | null>(null);

  useEffect(() => {
    if (!book?.bookId) return;
    let closed = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      ports
        .query(book)
        .then((answer) => {
          if (closed) return;
          setQuery(answer);
          if (answer.status === "GENERATING") timer = setTimeout(ask, COVER_POLL_MS);
        })
        .catch(() => undefined);
    };
    ask();
    return () => {
      closed = true;
      if (timer) clearTimeout(timer);
    };
  }, [book, ports]);

  useEffect(
    () => () => {
      if (picked) URL.revokeObjectURL(picked.url);
    },
    [picked],
  );

  if (!book) return null;
  const current = displayCoverOf(book);
  const candidates = candidatesOf(query);

  const pick = async (file: File) => {
    if (!isCoverType(file.type)) {
      void message.error(t("profile_avatar_format_invalid"));
      return;
    }
    const bitmap = await createImageBitmap(file);
    const size = { width: bitmap.width, height: bitmap.height };
    bitmap.close();
    setChosen(null);
    setCrop(INITIAL_CROP);
    setPicked({ file, url: URL.createObjectURL(file), ...size });
  };

  const save = async () => {
    setBusy(true);
    try {
      if (picked) {
        const file = await cropCover(picked.file, crop);
        await ports.apply(book, await ports.uploadCrop(book, file));
      } else if (chosen) {
        if (!chosen.current) await ports.select(book, chosen);
        await ports.apply(book, chosen.url);
      }
      onClose();
    } catch {
      void message.error(t("library_cover_update_failed"));
    } finally {
      setBusy(false);
    }
  };

  const onWheel = (event: WheelEvent) => {
    if (!picked) return;
    setCrop((value) => wheelZoom(value, event.deltaY, picked.width, picked.height));
  };
  const onPointerDown = (event: PointerEvent) => {
    drag.current = { x: event.clientX, y: event.clientY, crop };
    (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent) => {
    const start = drag.current;
    if (!start || !picked) return;
    setCrop(
      clampCrop(
        {
          ...start.crop,
          x: start.crop.x + event.clientX - start.x,
          y: start.crop.y + event.clientY - start.y,
        },
        picked.width,
        picked.height,
      ),
    );
  };

  const scale = picked ? Math.max(FRAME_WIDTH / picked.width, FRAME_HEIGHT / picked.height) * crop.zoom : 1;
  return (
    <Modal
      open
      title={t("library_cover_edit")}
      width={540}
      styles={{ body: { minHeight: 560 } }}
      okText={t("common_save")}
      cancelText={t("common_cancel")}
      okButtonProps={{ disabled: !picked && !chosen, loading: busy }}
      onOk={save}
      onCancel={onClose}
      destroyOnHidden
    >
      <div className="cover-editor">
        <div
          className="cover-frame"
          style={{ width: FRAME_WIDTH, height: FRAME_HEIGHT }}
          onWheel={onWheel}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={() => (drag.current = null)}
        >
          {picked ? (
            <img
              src={picked.url}
              alt=""
              draggable={false}
              style={{
                position: "absolute",
                width: picked.width * scale,
                height: picked.height * scale,
                left: FRAME_WIDTH / 2 + crop.x - (picked.width * scale) / 2,
                top: FRAME_HEIGHT / 2 + crop.y - (picked.height * scale) / 2,
              }}
            />
          ) : (
            <img src={chosen?.url ?? current} alt="" draggable={false} className="cover-current" />
          )}
        </div>
        {candidates.length > 0 && (
          <div className="cover-candidates">
            <div>{t("library_cover_select_other")}</div>
            {candidates.map((candidate) => (
              <button
                type="button"
                key={candidate.url}
                className={`cover-candidate${chosen?.url === candidate.url ? " on" : ""}`}
                onClick={() => {
                  setPicked(null);
                  setChosen(candidate);
                }}
              >
                <img src={candidate.url} alt="" />
              </button>
            ))}
          </div>
        )}
        <Upload
          accept=".png,.jpg,.jpeg,image/png,image/jpeg"
          showUploadList={false}
          beforeUpload={(file) => (void pick(file), false)}
        >
          <Button>{t("library_cover_upload")}</Button>
        </Upload>
      </div>
    </Modal>
  );
}
