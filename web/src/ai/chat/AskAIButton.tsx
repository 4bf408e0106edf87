// The header's entry to the assistant, shown when the assistant is available for the book.
import { MessageOutlined } from "@ant-design/icons";
import { Button, Tooltip } from "antd";
import { useTranslation } from "@/frame/i18n";
import { useAuth } from "@/services/auth";
import { readerFacade } from "@/reader/facade";
import { HEADER_TOOLTIP } from "@/reader/header/positions";
import type { HeaderSlotProps } from "@/reader/slots";
import { useDrawerStore } from "@/reader/stores/drawerStore";
import { isAssistantAvailable } from "./availability";

export function AskAIButton({ bookKey }: HeaderSlotProps) {
  const { t } = useTranslation();
  const auth = useAuth();
  const open = useDrawerStore((s) => s.activeType === "ai" && s.bookKey === bookKey);
  const data = readerFacade().bookData.get(bookKey);
  const book = data?.book;
  if (!book) return null;
  const available = isAssistantAvailable(
    { signedIn: auth.user !== null, guest: auth.isGuest },
    {
      format: book.format,
      sourceBookId: book.sourceBookId,
      sourceFileType: book.sourceFileType,
      hasSourceFile: data.file !== null,
    },
  );
  if (!available) return null;
  const toggle = () => {
    const drawer = useDrawerStore.getState();
    if (open) drawer.closeDrawer();
    else drawer.openDrawer("ai", bookKey);
  };
  return (
    <Tooltip title={t("ai_ask_ai")} {...HEADER_TOOLTIP}>
      <Button
        type="text"
        icon={<MessageOutlined />}
        aria-label={t("ai_ask_ai")}
        aria-pressed={open}
        className={open ? "reader-header-active" : undefined}
        data-testid="ai-entry"
        onClick={toggle}
      />
    </Tooltip>
  );
}
