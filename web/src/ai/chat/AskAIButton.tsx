// The header's entry to the assistant, shown when the assistant is available for the book.
import { MessageOutlined } from "@ant-design/icons";
import { Button, Tooltip, Tour } from "antd";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { useAuth } from "@/services/auth";
import { readerFacade } from "@/reader/facade";
import { HEADER_TOOLTIP } from "@/reader/header/positions";
import type { HeaderSlotProps } from "@/reader/slots";
import { useDrawerStore } from "@/reader/stores/drawerStore";
import { onFrameInput } from "@/reader/input/messages";
import { isAssistantAvailable } from "./availability";
import { AskTour, tourStorage, type TourStage } from "./tour";

const BOOK_PRESSES = new Set(["iframe-mouseup", "iframe-single-click", "iframe-touchstart"]);

/** The first-time tour: holds the toolbar while shown; a press or click in the book ends it. */
function useTour(
  bookKey: string,
  available: boolean,
  setHeaderMenuOpen: (open: boolean) => void,
): [TourStage, () => void] {
  const [stage, setStage] = useState<TourStage>("none");
  const current = useRef<AskTour | null>(null);
  const hold = useRef(setHeaderMenuOpen);
  useEffect(() => {
    hold.current = setHeaderMenuOpen;
  });
  useEffect(() => {
    if (!available) return;
    const tour = new AskTour({
      ...tourStorage(),
      onStage: (next) => {
        setStage(next);
        hold.current(next !== "none");
      },
    });
    current.current = tour;
    tour.start();
    const stopFrames = onFrameInput((input) => {
      if (input.message.bookKey === bookKey && BOOK_PRESSES.has(input.message.type)) tour.end();
    });
    return () => {
      stopFrames();
      tour.end();
      current.current = null;
    };
  }, [available, bookKey]);
  return [stage, () => current.current?.end()];
}

export function AskAIButton({ bookKey, setHeaderMenuOpen }: HeaderSlotProps) {
  const { t } = useTranslation();
  const auth = useAuth();
  const open = useDrawerStore((s) => s.activeType === "ai" && s.bookKey === bookKey);
  const button = useRef<HTMLButtonElement>(null);
  const data = readerFacade().bookData.get(bookKey);
  const book = data?.book;
  const available =
    !!book &&
    isAssistantAvailable(
      { signedIn: auth.user !== null, guest: auth.isGuest },
      {
        format: book.format,
        sourceBookId: book.sourceBookId,
        sourceFileType: book.sourceFileType,
        hasSourceFile: data.file !== null,
      },
    );
  const [stage, endTour] = useTour(bookKey, available, setHeaderMenuOpen);
  if (!available) return null;
  const toggle = () => {
    const drawer = useDrawerStore.getState();
    if (open) drawer.closeDrawer();
    else drawer.openDrawer("ai", bookKey);
  };
  return (
    <>
      <Tooltip
        title={stage === "hint" ? t("reader_ask_ai_tour_hint") : t("ai_ask_ai")}
        {...HEADER_TOOLTIP}
        {...(stage === "hint" ? { open: true } : {})}
      >
        <Button
          ref={button}
          type="text"
          icon={<MessageOutlined />}
          aria-label={t("ai_ask_ai")}
          aria-pressed={open}
          className={open ? "reader-header-active" : undefined}
          data-testid="ai-entry"
          onClick={toggle}
        />
      </Tooltip>
      <Tour
        open={stage === "bubble"}
        mask={false}
        onClose={endTour}
        steps={[
          { title: t("ai_ask_ai"), description: t("reader_ask_ai_tour_hint"), target: () => button.current! },
        ]}
      />
    </>
  );
}
