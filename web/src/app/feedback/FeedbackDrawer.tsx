// The feedback drawer of one account: the latest (or a chosen) ticket as a conversation, its
// details composer, the history and the new-ticket sheet. Mounted once per account.
import { App as AntApp, Badge, Button, Drawer, List } from "antd";
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type UIEvent } from "react";
import { openUrl, isDesktopShell } from "@/bridge";
import { useEnv } from "@/frame/env";
import { useTranslation } from "@/frame/i18n";
import { uploadDirect } from "@/store/uploads";
import { listMessages, listTickets, submitFeedback } from "@/services/feedback/api";
import { COMMUNITY_URLS } from "@/services/feedback/community";
import { createDraftStore, NEW_TICKET_DRAFT } from "@/services/feedback/drafts";
import { ticketRelativeTime, type FeedbackMessage } from "@/services/feedback/messages";
import {
  createMessageThread,
  createTicketList,
  whenIdle,
  type IdleScheduler,
} from "@/services/feedback/tickets";
import { Composer } from "./Composer";
import { MessageCard } from "./MessageCard";
import "./feedback.css";

const SCROLL_END_PX = 60;

export interface FeedbackDrawerProps {
  open: boolean;
  onClose(): void;
  /** Whether a user is signed in: the ticket list is then fetched before the drawer opens. */
  signedIn: boolean;
  /** Tells the unread counter to look again. */
  refreshUnread(): Promise<void>;
  /** Follows changes of the unread total (given the new total); returns the unsubscribe. */
  onUnreadChange?(listener: (total: number) => void): () => void;
}

const idleScheduler = (): IdleScheduler => ({
  ...(typeof window.requestIdleCallback === "function"
    ? {
        requestIdleCallback: (callback) => window.requestIdleCallback(callback),
        cancelIdleCallback: (handle) => window.cancelIdleCallback(handle),
      }
    : {}),
  setTimeout: (callback, ms) => window.setTimeout(callback, ms),
  clearTimeout: (handle) => window.clearTimeout(handle),
});

export function FeedbackDrawer({
  open,
  onClose,
  signedIn,
  refreshUnread,
  onUnreadChange,
}: FeedbackDrawerProps) {
  const { t } = useTranslation();
  const { message: toast } = AntApp.useApp();
  const { domestic } = useEnv();
  // Drafts and their uploads live as long as the drawer, which the entry mounts once per account:
  // a change of the interface language only changes how the failure reads.
  const uploadFailures = useMemo(() => new EventTarget(), []);
  useEffect(() => {
    const tell = () => void toast.error(t("str_feedback_upload_failed"));
    uploadFailures.addEventListener("failed", tell);
    return () => uploadFailures.removeEventListener("failed", tell);
  }, [uploadFailures, toast, t]);
  const drafts = useMemo(
    () =>
      createDraftStore(
        async (file, onProgress, signal) =>
          (
            await uploadDirect({
              file,
              bizType: "feedback",
              signal,
              onProgress: (p) => onProgress(p.progress, p.total),
            })
          ).remoteFileId,
        () => void uploadFailures.dispatchEvent(new Event("failed")),
      ),
    [uploadFailures],
  );
  useEffect(() => () => drafts.dispose(), [drafts]);

  const ticketList = useMemo(
    () =>
      createTicketList({
        load: (page, size) => listTickets(page, size),
        refreshUnread: () => void refreshUnread(),
        now: Date.now,
      }),
    [refreshUnread],
  );
  const thread = useMemo(
    () => createMessageThread({ load: (id, page, size) => listMessages(id, page, size), now: Date.now }),
    [],
  );
  const { items: tickets, hasMore: moreTickets } = useSyncExternalStore(
    ticketList.subscribe,
    ticketList.getState,
  );
  const { items: messages, ticketId: shownId } = useSyncExternalStore(thread.subscribe, thread.getState);

  const [chosen, setChosen] = useState<string | null>(null);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [historyNow, setHistoryNow] = useState(() => Date.now());
  const [sheet, setSheet] = useState<"new" | "append" | null>(null);
  const [appendOpen, setAppendOpen] = useState(false);
  const list = useRef<HTMLDivElement>(null);

  const current = tickets.find((ticket) => ticket.ticketId === chosen) ?? tickets[0] ?? null;

  useEffect(() => {
    if (!signedIn) return;
    return whenIdle(() => {
      if (!ticketList.getState().loaded) void ticketList.refresh();
    }, idleScheduler());
  }, [signedIn, ticketList]);

  // A change of the unread total reloads the list. A rise means replies the shown messages may
  // lack: they are read again at the next opening whatever their age, at once when the drawer is
  // open, and the shown ticket is looked at again once the list has its unread count.
  const [recheck, setRecheck] = useState(0);
  useEffect(() => {
    if (!onUnreadChange) return;
    let last = 0;
    return onUnreadChange((total) => {
      const rose = total > last;
      last = total;
      if (rose) thread.markStale();
      void ticketList.refresh().then(() => {
        if (rose) setRecheck((count) => count + 1);
      });
    });
  }, [onUnreadChange, ticketList, thread]);

  useEffect(() => {
    if (open && !ticketList.getState().loaded) void ticketList.refresh();
  }, [open, ticketList]);

  const currentId = current?.ticketId ?? null;
  // Opening the drawer, or choosing another ticket, reads the messages; that marks the ticket read
  // on the service, and the list and the counter follow.
  useEffect(() => {
    if (!open || !currentId) return;
    const unreadNow = () =>
      (ticketList.getState().items.find((ticket) => ticket.ticketId === currentId)?.unreadCount ?? 0) > 0;
    const unread = unreadNow();
    void thread.show(currentId, { force: unread }).then(() => {
      if (unread || unreadNow()) void ticketList.patchUnread(currentId, 0);
    });
  }, [open, currentId, thread, ticketList, recheck]);

  const onScroll = () => {
    const element = list.current;
    if (!element) return;
    if (element.scrollHeight - element.scrollTop - element.clientHeight <= SCROLL_END_PX)
      void thread.loadMore();
  };
  const onHistoryScroll = (event: UIEvent<HTMLDivElement>) => {
    const element = event.currentTarget;
    if (moreTickets && element.scrollHeight - element.scrollTop - element.clientHeight <= SCROLL_END_PX)
      void ticketList.loadMore();
  };

  const submit = async (ticketId: string | undefined, text: string, images: string[], videos: string[]) => {
    const result = await submitFeedback({
      question: text,
      images,
      videos,
      ...(ticketId ? { ticketId } : {}),
    });
    if (!result.ok) {
      void toast.error(result.message || t("str_feedback_submit_failed"));
      return false;
    }
    void toast.success(t("str_feedback_message_sent"));
    if (ticketId) {
      await thread.appendNewest();
      setAppendOpen(false);
      setSheet(null);
      list.current?.scrollTo({ top: list.current.scrollHeight });
    } else {
      setChosen(null);
      setSheet(null);
      setHistoryOpen(false);
      await ticketList.refresh();
    }
    return true;
  };

  const openCommunity = () => {
    const url = domestic ? COMMUNITY_URLS.domestic : COMMUNITY_URLS.global;
    if (isDesktopShell())
      void openUrl(url).catch((error: unknown) => console.error("community link failed", error));
    else window.open(url, "_blank", "noopener,noreferrer");
  };

  let firstUserText = true;
  const labelOf = (message: FeedbackMessage): string | null => {
    if (message.type !== "TXT") return null;
    if (message.senderType === "AGENT") return t("str_feedback_official_reply");
    const label = firstUserText ? t("str_feedback_submit_first") : t("str_feedback_append_info");
    firstUserText = false;
    return label;
  };
  const unreadAny = tickets.some((ticket) => ticket.unreadCount > 0);
  const appendKey = current?.ticketId ?? "";

  return (
    <Drawer
      open={open}
      onClose={onClose}
      width={420}
      placement="right"
      title={t("str_feedback_title")}
      className="feedback-drawer"
      data-testid="feedback-drawer"
      keyboard={!historyOpen && !sheet}
      extra={
        tickets.length > 1 ? (
          <Badge dot={unreadAny}>
            <Button
              size="small"
              data-testid="feedback-history-button"
              onClick={() => {
                setHistoryNow(Date.now());
                setHistoryOpen(true);
              }}
            >
              ⏲
            </Button>
          </Badge>
        ) : null
      }
      footer={
        current ? (
          current.status === "CLOSED" ? (
            <p className="feedback-closed">{t("str_feedback_closed_hint")}</p>
          ) : appendOpen ? (
            <Composer
              drafts={drafts}
              draftKey={appendKey}
              label={t("str_feedback_desc_required_append")}
              placeholder={t("str_feedback_placeholder_append")}
              submitLabel={t("str_feedback_submit")}
              onSubmit={(text, images, videos) => submit(current.ticketId, text, images, videos)}
            />
          ) : (
            <Button block onClick={() => setAppendOpen(true)}>
              {t("str_feedback_append_comment")}
            </Button>
          )
        ) : (
          <div className="feedback-empty-bar">
            <Button type="primary" block onClick={() => setSheet("new")}>
              {t("str_feedback_add")}
            </Button>
            <p>
              {t("feedback_join_community")}{" "}
              <a
                href={domestic ? COMMUNITY_URLS.domestic : COMMUNITY_URLS.global}
                onClick={(event) => {
                  event.preventDefault();
                  openCommunity();
                }}
              >
                {t("feedback_official_community")}
              </a>
            </p>
          </div>
        )
      }
    >
      <div className="feedback-messages" ref={list} onScroll={onScroll} data-testid="feedback-messages">
        {current ? (
          (shownId === current.ticketId ? messages : []).map((message) => (
            <MessageCard key={message.messageId} message={message} label={labelOf(message)} />
          ))
        ) : (
          <p className="feedback-empty">{t("str_feedback_empty")}</p>
        )}
      </div>

      <Drawer
        open={historyOpen}
        onClose={() => setHistoryOpen(false)}
        width={420}
        title={t("str_feedback_title")}
        // Back returns to the conversation; close leaves the drawer altogether.
        closable={false}
        extra={
          <>
            <Button size="small" onClick={() => setHistoryOpen(false)}>
              {t("common_back")}
            </Button>
            <Button
              size="small"
              onClick={() => {
                setHistoryOpen(false);
                onClose();
              }}
            >
              {t("common_close")}
            </Button>
          </>
        }
        footer={
          <Button type="primary" block onClick={() => setSheet("new")}>
            {t("str_feedback_add")}
          </Button>
        }
      >
        <div className="feedback-history-list" onScroll={onHistoryScroll} data-testid="feedback-history">
          <List
            dataSource={tickets}
            renderItem={(ticket) => {
              const time = ticketRelativeTime(ticket, historyNow);
              return (
                <List.Item
                  onClick={() => {
                    setChosen(ticket.ticketId);
                    setHistoryOpen(false);
                  }}
                  className="feedback-history-item"
                >
                  <div>
                    <time>{"date" in time ? time.date : t(time.key, "n" in time ? { n: time.n } : {})}</time>
                    <p>{ticket.question}</p>
                    {ticket.unreadCount > 0 ? (
                      <span>{t("str_feedback_history_unread", { n: ticket.unreadCount })}</span>
                    ) : ticket.status === "CLOSED" ? (
                      <span>{t("str_feedback_history_closed")}</span>
                    ) : null}
                  </div>
                </List.Item>
              );
            }}
          />
        </div>
      </Drawer>

      <Drawer
        open={sheet !== null}
        onClose={() => setSheet(null)}
        width={420}
        title={t("str_feedback_add")}
        destroyOnHidden
      >
        {sheet ? (
          <>
            <Composer
              drafts={drafts}
              draftKey={NEW_TICKET_DRAFT}
              label={t("str_feedback_desc_required_new")}
              placeholder={t("str_feedback_placeholder_new")}
              submitLabel={t("str_feedback_submit_btn")}
              onSubmit={(text, images, videos) => submit(undefined, text, images, videos)}
            />
            <p className="feedback-tip">{t("str_feedback_footer_tip")}</p>
          </>
        ) : null}
      </Drawer>
    </Drawer>
  );
}
