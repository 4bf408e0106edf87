// The avatar crop dialog: the picked image under a mask with a square hole, moved by dragging
// and zoomed with the wheel; the geometry lives in the rules module.
import { Modal } from "antd";
import { useEffect, useRef, useState } from "react";
import type { PointerEvent as ReactPointerEvent, WheelEvent as ReactWheelEvent } from "react";
import { useTranslation } from "@/frame/i18n";
import { baseScale, CROP_BOX, CROP_HOLE, CROP_HOLE_AT, dragCrop, wheelZoom, type CropState } from "./rules";

interface Props {
  file: File | null;
  uploading: boolean;
  onCancel: () => void;
  onConfirm: (state: CropState) => void;
}

const START: CropState = { zoom: 1, offsetX: 0, offsetY: 0 };

export function AvatarCropDialog({ file, uploading, onCancel, onConfirm }: Props) {
  const { t } = useTranslation();
  const [url, setUrl] = useState<string | null>(null);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  const [crop, setCrop] = useState<CropState>(START);
  const drag = useRef<{ x: number; y: number } | null>(null);

  useEffect(() => {
    if (!file) return;
    const made = URL.createObjectURL(file);
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setUrl(made);
    setCrop(START);
    setSize(null);
    return () => URL.revokeObjectURL(made);
  }, [file]);

  const scale = size ? baseScale(size.width, size.height) * crop.zoom : 0;
  const onWheel = (event: ReactWheelEvent) => {
    if (size) setCrop((state) => wheelZoom(state, event.deltaY, size.width, size.height));
  };
  const onPointerDown = (event: ReactPointerEvent) => {
    drag.current = { x: event.clientX, y: event.clientY };
    (event.target as Element).setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: ReactPointerEvent) => {
    const from = drag.current;
    if (!from || !size) return;
    drag.current = { x: event.clientX, y: event.clientY };
    setCrop((state) =>
      dragCrop(state, event.clientX - from.x, event.clientY - from.y, size.width, size.height),
    );
  };

  return (
    <Modal
      open={file !== null}
      title={t("profile_crop_avatar_title")}
      width={540}
      onCancel={uploading ? undefined : onCancel}
      closable={!uploading}
      mask={{ closable: !uploading }}
      onOk={() => onConfirm(crop)}
      okButtonProps={{ loading: uploading, disabled: !size }}
      cancelButtonProps={{ disabled: uploading }}
      okText={t("common_confirm")}
      cancelText={t("common_cancel")}
    >
      <div
        className="profile-crop-box"
        style={{ width: CROP_BOX, height: CROP_BOX }}
        onWheel={onWheel}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
      >
        {url && (
          <img
            src={url}
            alt=""
            draggable={false}
            onLoad={(event) =>
              setSize({ width: event.currentTarget.naturalWidth, height: event.currentTarget.naturalHeight })
            }
            style={
              size
                ? {
                    width: size.width * scale,
                    height: size.height * scale,
                    left: CROP_BOX / 2 + crop.offsetX - (size.width * scale) / 2,
                    top: CROP_BOX / 2 + crop.offsetY - (size.height * scale) / 2,
                  }
                : { visibility: "hidden" }
            }
          />
        )}
        <div
          className="profile-crop-hole"
          style={{ left: CROP_HOLE_AT, top: CROP_HOLE_AT, width: CROP_HOLE, height: CROP_HOLE }}
        />
      </div>
    </Modal>
  );
}
