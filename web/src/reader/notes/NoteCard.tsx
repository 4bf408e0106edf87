// One highlight or note in a list: its type badge, time, note and marked text, and a more menu.
import {
  DeleteOutlined,
  EditOutlined,
  FormOutlined,
  MoreOutlined,
  UnderlineOutlined,
} from "@ant-design/icons";
import { Button, Dropdown, type MenuProps } from "antd";
import { useTranslation } from "@/frame/i18n";
import type { MarkOperations } from "./editing";
import { HIGHLIGHT_COLOR, NOTE_COLOR } from "./marks";
import { labelLanguage, timeLabel } from "./timeLabel";
import "./notes.css";

export interface NoteCardProps {
  note?: string | null;
  text?: string;
  id: string;
  type: 1 | 2;
  cfi: string;
  createdAt?: number;
  updatedAt?: number;
  mode?: "list" | "card";
  contentEllipsis?: boolean;
  clickable?: boolean;
  isGuest: boolean;
  operations: Pick<MarkOperations, "deleteNote">;
  onOpen?: (target: { cfi: string; id: string; type: 1 | 2 }) => void;
  onEdit?: (target: { text?: string; id: string; cfi: string; note?: string | null }) => void;
  onDeleted?: (id: string) => void;
}

export function NoteCard(props: NoteCardProps) {
  const { t, i18n } = useTranslation();
  const { mode = "list", contentEllipsis = true, clickable = true, type, id, cfi } = props;
  const language = labelLanguage(i18n.language, navigator.language);
  const remove = async () => {
    if (props.isGuest) return props.onDeleted?.(id);
    try {
      if ((await props.operations.deleteNote(id)).code === 0) props.onDeleted?.(id);
    } catch (error) {
      console.error(error);
    }
  };
  const items: MenuProps["items"] = [
    ...(type === 2 ? [{ key: "edit", label: t("reader_note_edit"), icon: <EditOutlined /> }] : []),
    { key: "delete", label: t("common_delete"), icon: <DeleteOutlined />, danger: true },
  ];
  const onMenu: MenuProps["onClick"] = ({ key, domEvent }) => {
    domEvent.stopPropagation();
    if (key === "edit") props.onEdit?.({ text: props.text, id, cfi, note: props.note });
    else void remove();
  };
  const clamp = contentEllipsis ? " note-card-clamp" : "";
  return (
    <div
      className={`note-card note-card-${mode}${clickable ? " note-card-clickable" : ""}`}
      data-testid="note-card"
      data-mark-id={id}
      onClick={() => clickable && props.onOpen?.({ cfi, id, type })}
    >
      <div className="note-card-top">
        <span className="note-card-badge" style={{ background: type === 1 ? HIGHLIGHT_COLOR : NOTE_COLOR }}>
          {type === 1 ? <UnderlineOutlined /> : <FormOutlined />}
        </span>
        <span className="note-card-time">{timeLabel(props.updatedAt ?? props.createdAt, language)}</span>
        <span onClick={(event) => event.stopPropagation()} className="note-card-more">
          <Dropdown menu={{ items, onClick: onMenu }} trigger={["click"]}>
            <Button type="text" size="small" icon={<MoreOutlined />} aria-label={t("common_delete")} />
          </Dropdown>
        </span>
      </div>
      {props.note ? <div className={`note-card-note${clamp}`}>{props.note}</div> : null}
      {mode === "card" && props.note && props.text ? <div className="note-card-divider" /> : null}
      <div className={`note-card-text${type === 2 ? " note-card-quoted" : ""}${clamp}`}>{props.text}</div>
    </div>
  );
}
