// The reader's notes drawer: the open book's highlights and notes by section, each opening its
// place, editing its note or deleting it through the page bus's "update-note".
import { FormOutlined } from "@ant-design/icons";
import { App, Button, Tooltip } from "antd";
import { useState } from "react";
import { useTranslation } from "@/frame/i18n";
import { useWebLog } from "@/frame/weblog/WebLogProvider";
import { eventBus } from "@/services/eventBus";
import { useAuth } from "@/services/auth";
import { HEADER_TOOLTIP } from "../header/positions";
import type { HeaderSlotProps, ReaderSlotProps } from "../slots";
import { useDrawerStore } from "../stores/drawerStore";
import { useReaderStore } from "../stores/readerStore";
import { UPDATE_NOTE_EVENT, markOperations } from "./Annotator";
import { marksOf, serviceBookIdOf, useMarksVersion } from "./bookMarks";
import type { NoteInfo } from "./editing";
import { sort } from "./grouping";
import { isLiveAnnotation, typeCode } from "./marks";
import { NoteCard } from "./NoteCard";
import { NoteEditor } from "./NoteEditor";

export function NotesDrawer({ bookKey }: ReaderSlotProps) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const { logActionDynamic } = useWebLog();
  const { isGuest } = useAuth();
  useMarksVersion((s) => s.versions[bookKey] ?? 0);
  const view = useReaderStore((s) => s.viewStates[bookKey]?.view ?? null);
  const [editing, setEditing] = useState<NoteInfo | null>(null);
  const groups = sort(marksOf(bookKey).filter(isLiveAnnotation), "cfi");
  if (groups.length === 0)
    return (
      <div className="notes-empty" data-testid="notes-empty">
        <FormOutlined style={{ fontSize: 48 }} aria-hidden />
        <div>{t("reader_no_highlights_yet")}</div>
      </div>
    );
  return (
    <div className="notes-drawer" data-testid="notes-drawer">
      {groups.map(([index, group]) => (
        <section key={index}>
          <div className="notes-group-title">{group.chapter}</div>
          {group.items.map((mark) => (
            <NoteCard
              key={mark.id}
              id={mark.id}
              note={mark.note}
              text={mark.text}
              type={typeCode(mark)}
              cfi={mark.cfi ?? ""}
              createdAt={mark.createdAt}
              updatedAt={mark.updatedAt}
              mode="card"
              contentEllipsis={false}
              isGuest={isGuest}
              operations={markOperations}
              onOpen={({ cfi, type }) => {
                void view?.goTo(cfi);
                logActionDynamic({
                  id: "click_reader_siderBar_noteItem",
                  type: type === 1 ? "highlight" : "note",
                });
              }}
              onEdit={({ text, id, cfi, note }) =>
                setEditing({ text: text ?? "", id, cfi, note, bookId: serviceBookIdOf(bookKey) })
              }
              onDeleted={(id) =>
                void eventBus.dispatch(UPDATE_NOTE_EVENT, {
                  opt: "del",
                  info: {
                    id,
                    bookId: serviceBookIdOf(bookKey),
                    cfi: mark.cfi,
                    text: mark.text,
                    note: mark.note,
                  },
                })
              }
            />
          ))}
        </section>
      ))}
      {editing ? (
        <NoteEditor
          info={editing}
          deps={{ isGuest, operations: markOperations }}
          onSuccess={(outcome, info) => {
            setEditing(null);
            void eventBus.dispatch(UPDATE_NOTE_EVENT, { opt: outcome, info });
            logActionDynamic({
              id: outcome === "del" ? "logic_reader_deleteNote" : "logic_reader_saveNote",
              source: "notesPanel",
            });
          }}
          onError={() => void message.error(t("common_error"))}
          onCancel={() => setEditing(null)}
        />
      ) : null}
    </div>
  );
}

/** The header's notes drawer toggle (not for PDF). */
export function NotesToggle({ bookKey }: HeaderSlotProps) {
  const { t } = useTranslation();
  const open = useDrawerStore((s) => s.activeType === "notes" && s.bookKey === bookKey);
  const isPdf = useReaderStore((s) => s.viewStates[bookKey]?.view?.book?.isPDF === true);
  if (isPdf) return null;
  const toggle = () => {
    const drawer = useDrawerStore.getState();
    if (open) drawer.closeDrawer();
    else drawer.openDrawer("notes", bookKey);
  };
  return (
    <Tooltip title={t("reader_highlight_notes")} {...HEADER_TOOLTIP}>
      <Button
        type="text"
        icon={<FormOutlined />}
        aria-label={t("reader_highlight_notes")}
        aria-pressed={open}
        className={open ? "reader-header-active" : undefined}
        onClick={toggle}
      />
    </Tooltip>
  );
}
