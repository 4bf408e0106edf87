// One book's conversation: its stored messages, asking (with history and context), the streaming
// answer, the daily limit, cancelling and votes. The panel renders this state and calls its actions.
import { askQuestion, type AskRequest, type AskResult, type ChatApi } from "./ask";
import type { AnswerState } from "./events";
import { buildHistory } from "./history";
import { arrangePodcasts, podcastMessage, samePodcast, type PodcastRef } from "./podcasts";
import type { ChatMessage } from "./types";
import { nextVote } from "./votes";

export const SERVER_ERROR_KEY = "common_server_error";

export interface ChatRecords {
  get(hash: string): Promise<ChatMessage[]>;
  add(hash: string, messages: ChatMessage[]): Promise<void>;
  edit(hash: string, message: ChatMessage): Promise<void>;
}

export interface ChatBook {
  hash: string;
  /** The source book id, else the book's id. */
  bookId: string;
  title: string;
  author: string;
}

export interface ChatSessionDeps {
  records: ChatRecords;
  api: Pick<ChatApi, "vote">;
  ask?: (request: AskRequest, options: Parameters<typeof askQuestion>[1]) => Promise<AskResult>;
  uuid: () => string;
  /** The translated text that stands for a podcast in the history. */
  podcastQuestion: () => string;
  /** Counts a guest's question (by the question's local id); absent for accounts. */
  countGuestQuestion?: (localId: string) => void;
  track?: (event: string, data: Record<string, unknown>) => void;
  /** The profile the records belong to now: an answer that ends in another is stored nowhere. */
  profile?: () => string;
  /** The answer was stored: sources may now be located. */
  onAnswered?: (answer: ChatMessage) => void;
}

export type AskKind = "auto" | "suggestion";

export interface AskInput {
  kind: AskKind;
  /** Deep analysis is on and the index is ready. */
  rag: boolean;
  reference?: string | null;
  referenceExtends?: string | null;
}

export interface ChatView {
  messages: ChatMessage[];
  /** The answer being streamed, shown after the messages. */
  streaming: AnswerState | null;
  loading: boolean;
  dailyLimit: boolean;
  /** Translation key of the last failure shown, or null. */
  error: string | null;
}

export class ChatSession {
  private view: ChatView = { messages: [], streaming: null, loading: false, dailyLimit: false, error: null };
  private listeners = new Set<(view: ChatView) => void>();
  private controller: AbortController | null = null;

  constructor(
    private readonly book: ChatBook,
    private readonly deps: ChatSessionDeps,
  ) {}

  state(): ChatView {
    return this.view;
  }

  subscribe(listener: (view: ChatView) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<ChatView>): void {
    this.view = { ...this.view, ...patch };
    for (const listener of this.listeners) listener(this.view);
  }

  /** The key of this conversation's stored record (the book's hash). */
  get recordKey(): string {
    return this.book.hash;
  }

  /** Reloads the stored messages; a failed read leaves the conversation empty. */
  async load(): Promise<void> {
    const stored = await this.deps.records.get(this.book.hash).catch(() => []);
    const suggestions = this.view.messages.filter((message) => message.role === "suggestion");
    this.set({ messages: arrangePodcasts([...stored, ...suggestions]) });
  }

  /** A podcast's request, stored like a question (never with deep analysis or a passage). */
  async addRequest(content: string): Promise<{ localId: string; sessionId: string; sequenceId: string }> {
    const asked: ChatMessage = {
      localId: this.deps.uuid(),
      role: "user",
      content,
      sessionId: this.deps.uuid(),
      sequenceId: this.deps.uuid(),
      rag: false,
      reference: null,
      referenceExtends: null,
    };
    const earlier = this.view.messages.filter((message) => message.role !== "suggestion");
    this.set({ messages: [...earlier, asked] });
    await this.deps.records.add(this.book.hash, [asked]);
    return { localId: asked.localId!, sessionId: asked.sessionId, sequenceId: asked.sequenceId };
  }

  /**
   * Stores a podcast as the assistant's message of its request, shown right after it; a newer
   * state replaces the entry. A podcast whose request is not in this conversation is left out.
   */
  async addPodcast(task: PodcastRef): Promise<void> {
    const held = this.view.messages.find((message) => samePodcast(message, task));
    const sessionId = held?.sessionId ?? task.userSessionId;
    const sequenceId = held?.sequenceId ?? task.userSequenceId;
    if (!sessionId || !sequenceId) return;
    const asked = this.view.messages.some(
      (m) => m.role === "user" && m.sessionId === sessionId && m.sequenceId === sequenceId,
    );
    if (!held && !asked) return;
    const entry = podcastMessage(task, sessionId, sequenceId);
    if (held && JSON.stringify({ ...held, ...entry }) === JSON.stringify(held)) return;
    const messages = held
      ? this.view.messages.map((message) => (message === held ? { ...held, ...entry } : message))
      : [...this.view.messages, entry];
    this.set({ messages: arrangePodcasts(messages) });
    if (held) await this.deps.records.edit(this.book.hash, entry);
    else await this.deps.records.add(this.book.hash, [entry]);
  }

  showSuggestions(questions: string[]): void {
    const shown: ChatMessage[] = questions.map((content) => ({
      role: "suggestion",
      content,
      sessionId: "",
      sequenceId: "",
    }));
    this.set({ messages: [...this.view.messages.filter((m) => m.role !== "suggestion"), ...shown] });
  }

  /** Asks a question; a blank text does nothing. Resolves when the answer has ended. */
  async ask(text: string, input: AskInput): Promise<void> {
    const question = text.trim();
    if (question === "" || this.view.loading) return;
    const withContext = input.kind !== "suggestion";
    const asked: ChatMessage = {
      localId: this.deps.uuid(),
      role: "user",
      content: question,
      sessionId: this.deps.uuid(),
      sequenceId: this.deps.uuid(),
      rag: input.rag,
      reference: withContext ? (input.reference ?? null) : null,
      referenceExtends: withContext ? (input.referenceExtends ?? null) : null,
    };
    const earlier = this.view.messages.filter((message) => message.role !== "suggestion");
    const history = buildHistory(earlier, this.deps.podcastQuestion());
    this.controller = new AbortController();
    const signal = this.controller.signal;
    this.set({ messages: [...earlier, asked], loading: true, error: null, streaming: null });
    this.deps.track?.("click_reader_ask_ai_submit", {
      type: asked.reference ? "part" : "general",
      sessionId: asked.sessionId,
      sequenceId: asked.sequenceId,
      question: asked.reference ? `${question}:${asked.reference}` : question,
    });
    await this.deps.records.add(this.book.hash, [asked]);
    this.deps.countGuestQuestion?.(asked.localId!);
    const request: AskRequest = {
      bookId: this.book.bookId,
      mode: input.rag ? "DEEP_SOURCE_INDEX" : "NORMAL",
      title: this.book.title,
      author: this.book.author,
      question,
      sessionId: asked.sessionId,
      sequenceId: asked.sequenceId,
      reference: asked.reference ?? null,
      referenceExtends: asked.referenceExtends ?? null,
      history,
    };
    const profile = this.deps.profile?.();
    const ask = this.deps.ask ?? askQuestion;
    const result = await ask(request, { signal, onUpdate: (answer) => this.set({ streaming: answer }) });
    if (this.controller?.signal === signal) this.controller = null;
    if (this.deps.profile && this.deps.profile() !== profile)
      return this.set({ loading: false, streaming: null });
    await this.finish(result, input.rag);
  }

  private async finish({ answer, outcome }: AskResult, rag: boolean): Promise<void> {
    switch (outcome.kind) {
      case "aborted":
        return this.set({ loading: false, streaming: null });
      case "dailyLimit":
        return this.set({ loading: false, streaming: null, dailyLimit: true });
      case "failed":
        return this.set({ loading: false, streaming: null, error: SERVER_ERROR_KEY });
      case "noAnswer":
        return this.set({ loading: false, streaming: null, dailyLimit: false });
    }
    const stored: ChatMessage = {
      rag,
      content: answer.content,
      sourceMap: answer.sources,
      role: "assistant",
      sessionId: answer.sessionId ?? "",
      sequenceId: answer.sequenceId ?? "",
      vote: 0,
      reGenerateWithRag: false,
    };
    await this.deps.records.add(this.book.hash, [stored]);
    this.set({
      messages: [...this.view.messages, stored],
      loading: false,
      streaming: null,
      dailyLimit: false,
    });
    this.deps.onAnswered?.(stored);
  }

  /** Stops the answer being streamed; no failure is shown. */
  cancel(): void {
    if (!this.view.loading) return;
    this.controller?.abort();
    this.controller = null;
    this.deps.track?.("click_reader_ask_ai_cancel", {});
    this.set({ loading: false, streaming: null });
  }

  /** Replaces a stored answer (same role, session and sequence) in the view and the record. */
  async updateAnswer(answer: ChatMessage): Promise<void> {
    const same = (m: ChatMessage) =>
      m.role === answer.role && m.sessionId === answer.sessionId && m.sequenceId === answer.sequenceId;
    this.set({ messages: this.view.messages.map((message) => (same(message) ? answer : message)) });
    await this.deps.records.edit(this.book.hash, answer);
  }

  /** Like (1) or dislike (−1); choosing the current vote again resets it. */
  async vote(answer: ChatMessage, chosen: 1 | -1): Promise<void> {
    const vote = nextVote(answer.vote, chosen);
    const updated = { ...answer, vote };
    this.set({ messages: this.view.messages.map((message) => (message === answer ? updated : message)) });
    await this.deps.api.vote(answer.sessionId, answer.sequenceId, vote).catch(() => undefined);
    await this.deps.records.edit(this.book.hash, updated);
  }
}
