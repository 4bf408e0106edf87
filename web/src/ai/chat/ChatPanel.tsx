// The assistant's drawer body: the book's conversation, the streaming answer, suggested questions,
// the input (or the daily-limit line) and the answer actions. The rules live in ChatSession.
import { CopyOutlined, DislikeOutlined, LikeOutlined } from "@ant-design/icons";
import { App, Button, Input, Switch } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import { i18n, useTranslation } from "@/frame/i18n";
import { useWebLog } from "@/frame/weblog/WebLogProvider";
import { useAuth } from "@/services/auth";
import { BUS_EVENTS, eventBus } from "@/services/eventBus";
import { readerFacade } from "@/reader/facade";
import { updateGuestStatistics, withId } from "@/reader/statistics/guestStatistics";
import type { ReaderSlotProps } from "@/reader/slots";
import { useDrawerStore } from "@/reader/stores/drawerStore";
import { useReaderStore } from "@/reader/stores/readerStore";
import { currentDatabaseName } from "@/store";
import { jumpToSource, type JumpDeps } from "../deep/jump";
import { locateSources } from "../deep/locate";
import { findPassage } from "../deep/passageSearch";
import { useDeepSwitch } from "../deep/useDeepSwitch";
import { SourceList, citedSources } from "../deep/SourceList";
import { showBookPodcasts, usePodcastUpdates } from "../podcast/conversation";
import { PodcastCard } from "../podcast/PodcastCard";
import { readerBookId } from "../podcast/CreationCenter";
import { PodcastEntry } from "../podcast/PodcastEntry";
import type { PodcastTask } from "../podcast/types";
import { chatApi } from "./ask";
import { copyText, type AnswerSource } from "./citations";
import { DEEP_PROMPT_KEYS, PROMPT_KEYS } from "./prompts";
import { appChatRecords } from "./records";
import { ChatSession } from "./session";
import { SUGGESTION_DELAY_MS, drawPrompt, drawSuggestions } from "./suggestions";
import type { ChatMessage } from "./types";
import { useSessionView } from "./useSessionView";
import { Answer } from "./Answer";
import "./chat.css";

export const SHOW_DELAY_MS = 320;

/** How the panel goes to a source in the open view (filled at install). */
let jumpDeps: ((bookKey: string) => JumpDeps) | null = null;
export function setSourceJump(deps: (bookKey: string) => JumpDeps): void {
  jumpDeps = deps;
}

const countGuestQuestion = (id: string) =>
  void updateGuestStatistics((today) => {
    today.questions = withId(today.questions, id);
  });

const askedCount = (session: ChatSession) => session.state().messages.filter((m) => m.role === "user").length;

function useShown(bookKey: string): boolean {
  const open = useDrawerStore((s) => s.activeType === "ai" && s.bookKey === bookKey);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!open) return;
    const timer = setTimeout(() => setShown(true), SHOW_DELAY_MS);
    return () => {
      clearTimeout(timer);
      setShown(false);
    };
  }, [open]);
  return open && shown;
}

export function ChatPanel({ bookKey }: ReaderSlotProps) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const { logActionDynamic } = useWebLog();
  const auth = useAuth();
  const isGuest = auth.isGuest;
  const shown = useShown(bookKey);
  const reference = useDrawerStore((s) => (s.bookKey === bookKey ? s.selectionText : ""));
  const referenceExtends = useDrawerStore((s) => (s.bookKey === bookKey ? s.referenceExtends : null));
  const [text, setText] = useState("");
  const [prompt, setPrompt] = useState(() => drawPrompt(PROMPT_KEYS));
  const api = useMemo(() => chatApi(), []);
  const guide = useRef<Promise<string[]> | null>(null);
  // The session lives as long as the panel serves this book; its callbacks read the latest render.
  const latest = useRef({ logActionDynamic, isGuest });
  useEffect(() => {
    latest.current = { logActionDynamic, isGuest };
  });
  const session = useMemo(() => {
    const book = readerFacade().bookData.get(bookKey)?.book;
    const made: ChatSession = new ChatSession(
      {
        hash: book?.hash ?? bookKey,
        bookId: book?.sourceBookId || book?.bookId || book?.hash || "",
        title: book?.title ?? "",
        author: book?.author ?? "",
      },
      // eslint-disable-next-line react-hooks/refs -- the callbacks read the ref when called, never during render
      {
        records: appChatRecords,
        profile: currentDatabaseName,
        api,
        uuid: () => crypto.randomUUID(),
        podcastQuestion: () => i18n.t("ai_podcast_history_context"),
        track: (id, data) => latest.current.logActionDynamic({ id, ...data }),
        countGuestQuestion: (id) => {
          if (latest.current.isGuest) countGuestQuestion(id);
        },
        onAnswered: (answer) => {
          const view = useReaderStore.getState().getView(bookKey);
          if (!view || !jumpDeps) return;
          const { settings } = jumpDeps(bookKey);
          void locateSources(answer, {
            cfiOf: (passage) => findPassage(view, passage, settings),
            update: (located) => made.updateAnswer(located),
            wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
            live: () => view.isConnected,
          }).catch(() => undefined);
        },
      },
    );
    return made;
  }, [api, bookKey]);
  usePodcastUpdates(readerBookId(bookKey), shown, session);
  // Signing in copies the guest's messages into the account's records: this history reloads.
  useEffect(() => {
    const reload = (event: CustomEvent<{ bookIds?: string[] } | undefined>) => {
      if (event.detail?.bookIds && !event.detail.bookIds.includes(session.recordKey)) return;
      void session.load().then(() => showBookPodcasts(readerBookId(bookKey), session));
    };
    eventBus.on(BUS_EVENTS.guestChatRecordsMigrated, reload);
    return () => eventBus.off(BUS_EVENTS.guestChatRecordsMigrated, reload);
  }, [bookKey, session]);
  const view = useSessionView(session);

  useEffect(() => {
    if (!shown) return;
    void session.load().then(() => showBookPodcasts(readerBookId(bookKey), session));
    const timer = setTimeout(() => {
      const state = session.state();
      if (state.loading || state.dailyLimit || state.messages.some((m) => m.role === "suggestion")) return;
      const asked = askedCount(session);
      const book = readerFacade().bookData.get(bookKey);
      guide.current ??= api.guideQuestions({
        bookId: book?.book?.sourceBookId || book?.book?.bookId || "",
        md5: book?.book?.hash ?? "",
        title: book?.book?.title ?? "",
        author: book?.book?.author ?? "",
        toc: (book?.bookDoc?.toc ?? []).map((entry) => entry.label).join(","),
      });
      void guide.current.then((questions) => {
        // A question asked meanwhile wins over suggestions.
        if (askedCount(session) !== asked || session.state().loading) return;
        session.showSuggestions(drawSuggestions(questions));
      });
    }, SUGGESTION_DELAY_MS);
    return () => clearTimeout(timer);
  }, [api, bookKey, session, shown]);

  useEffect(() => {
    if (view.error) void message.error(t(view.error));
  }, [message, t, view.error]);

  // Deep analysis: its switch, the status line while the index is built, the tip once ready.
  const [systemLine, setSystemLine] = useState<string | null>(null);
  const deep = useDeepSwitch(bookKey, shown, {
    analyzing: () => setSystemLine("ai_deep_read_analyzing"),
    ready: (firstTime) => {
      setSystemLine(null);
      if (firstTime) void message.success(i18n.t("ai_deep_read_ready"));
    },
    failed: () => setSystemLine("common_operation_failed"),
  });
  const promptKeys = deep.ready ? DEEP_PROMPT_KEYS : PROMPT_KEYS;
  const [promptsOf, setPromptsOf] = useState(promptKeys);
  if (promptsOf !== promptKeys) {
    setPromptsOf(promptKeys);
    setPrompt(drawPrompt(promptKeys));
  }

  const send = (question: string, kind: "auto" | "suggestion") => {
    const withSelection =
      kind === "auto"
        ? { reference: reference || null, referenceExtends: String(referenceExtends ?? "") || null }
        : {};
    void session.ask(question, { kind, rag: deep.ready, ...withSelection });
    if (kind === "auto") {
      setText("");
      useDrawerStore.getState().clearAISelection();
      setPrompt(drawPrompt(promptKeys));
    }
  };

  // An answer given without deep analysis is asked again with it, as a new question.
  const retryWithDeep = (answer: ChatMessage) => {
    const at = view.messages.indexOf(answer);
    const question = view.messages
      .slice(0, at)
      .reverse()
      .find((m) => m.role === "user");
    if (!question) return;
    void session.updateAnswer({ ...answer, reGenerateWithRag: 1 }).then(() =>
      session.ask(question.content, {
        kind: "auto",
        rag: true,
        reference: question.reference ?? null,
        referenceExtends: question.referenceExtends ?? null,
      }),
    );
  };

  // Source lists open by answer (its sequence id); a citation click opens its list at that entry.
  const [openLists, setOpenLists] = useState<ReadonlySet<string>>(() => new Set());
  const listsRef = useRef<HTMLDivElement>(null);
  const toggleList = (sequenceId: string, open = !openLists.has(sequenceId)) =>
    setOpenLists((now) => {
      const next = new Set(now);
      if (open) next.add(sequenceId);
      else next.delete(sequenceId);
      return next;
    });
  const showSource = (sequenceId: string, id: string) => {
    toggleList(sequenceId, true);
    requestAnimationFrame(() =>
      listsRef.current
        ?.querySelector(`[data-answer="${CSS.escape(sequenceId)}"] [data-source-entry="${CSS.escape(id)}"]`)
        ?.scrollIntoView({ block: "nearest" }),
    );
  };
  const goToSource = (source: AnswerSource) => {
    const view = useReaderStore.getState().getView(bookKey);
    if (!view || !jumpDeps) return;
    void jumpToSource(view, source, jumpDeps(bookKey))
      .catch(() => false)
      .then((found) => {
        if (!found) void message.error(t("ai_deep_redirect_fail"));
      });
  };

  const copy = (answer: ChatMessage) => {
    void navigator.clipboard?.writeText(copyText(answer.content));
    void message.success(t("common_copied"));
  };

  const stored = view.messages.filter((m) => m.role !== "suggestion");
  const suggestions = view.messages.filter((m) => m.role === "suggestion");
  return (
    <div className="ai-chat-panel" data-testid="ai-chat-panel">
      <div className="ai-chat-messages" ref={listsRef}>
        {stored.length === 0 && !view.streaming ? (
          <div className="ai-chat-empty">{t("ai_dive_into")}</div>
        ) : null}
        {stored.map((item, at) =>
          item.role === "user" ? (
            <div key={item.localId ?? at} className="ai-chat-question">
              {item.reference ? <blockquote>{item.reference}</blockquote> : null}
              {item.content}
            </div>
          ) : item.role === "assistant" && item.podcast ? (
            <div key={`podcast-${item.podcastLocalId ?? at}`} className="ai-chat-reply">
              <PodcastCard task={item.podcast as unknown as PodcastTask} />
            </div>
          ) : item.role === "assistant" ? (
            <div key={`${item.sequenceId}-${at}`} className="ai-chat-reply" data-answer={item.sequenceId}>
              <Answer content={item.content} onCitation={(id) => showSource(item.sequenceId, id)} />
              {item.rag ? <div className="ai-chat-note">{t("ai_deep_read_answer_based")}</div> : null}
              <SourceList
                sources={citedSources(item.sourceMap)}
                open={openLists.has(item.sequenceId)}
                onToggle={() => toggleList(item.sequenceId)}
                onPick={goToSource}
              />
              <div className="ai-chat-actions">
                <Button
                  type="text"
                  size="small"
                  icon={<CopyOutlined />}
                  aria-label={t("common_copy")}
                  onClick={() => copy(item)}
                />
                <Button
                  type="text"
                  size="small"
                  icon={<LikeOutlined />}
                  aria-pressed={item.vote === 1}
                  aria-label="like"
                  onClick={() => void session.vote(item, 1)}
                />
                {deep.ready && !item.rag && !item.reGenerateWithRag ? (
                  <Button type="link" size="small" onClick={() => retryWithDeep(item)}>
                    {t("ai_deep_read_retry")}
                  </Button>
                ) : null}
                <Button
                  type="text"
                  size="small"
                  icon={<DislikeOutlined />}
                  aria-pressed={item.vote === -1}
                  aria-label="dislike"
                  onClick={() => void session.vote(item, -1)}
                />
              </div>
            </div>
          ) : null,
        )}
        {view.loading && deep.ready ? (
          <div className="ai-chat-note">{t("ai_deep_read_analyzing_full")}</div>
        ) : null}
        {view.streaming ? <Answer content={view.streaming.content} /> : null}
        {systemLine ? <div className="ai-chat-system">{t(systemLine)}</div> : null}
        {suggestions.map((item) => (
          <Button
            key={item.content}
            className="ai-chat-suggestion"
            onClick={() => send(item.content, "suggestion")}
          >
            {item.content}
          </Button>
        ))}
      </div>
      <div className="ai-chat-switches">
        {deep.offered ? (
          <div className="ai-chat-deep">
            <Switch
              size="small"
              checked={deep.state.enabled}
              loading={deep.state.building}
              data-testid="ai-deep-switch"
              onChange={(on) => deep.toggle(on)}
            />
            <span>{t("ai_deep_read_title")}</span>
            {deep.state.building ? (
              <span className="ai-chat-deep-progress">{`${deep.state.progress}%`}</span>
            ) : null}
          </div>
        ) : null}
        <PodcastEntry bookKey={bookKey} entries={session} />
      </div>
      {view.dailyLimit ? (
        <div className="ai-chat-limit">{t("ai_daily_limit")}</div>
      ) : (
        <div className="ai-chat-input">
          {reference ? <blockquote>{reference}</blockquote> : null}
          <Input.TextArea
            value={text}
            placeholder={t(prompt)}
            autoSize={{ minRows: 1, maxRows: 6 }}
            onChange={(event) => setText(event.target.value)}
            onPressEnter={(event) => {
              if (event.shiftKey) return;
              event.preventDefault();
              send(text.trim() === "" ? t(prompt) : text, "auto");
            }}
          />
          {view.loading ? (
            <Button data-testid="ai-cancel" onClick={() => session.cancel()}>
              {t("common_cancel")}
            </Button>
          ) : (
            <Button
              type="primary"
              data-testid="ai-ask"
              onClick={() => send(text.trim() === "" ? t(prompt) : text, "auto")}
            >
              {t("ai_ask_ai")}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
