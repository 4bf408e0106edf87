// A translation run: the paragraphs still lacking a translation, registered in flight so that none
// is asked for twice at once, sent group by group (at most three at once) in requests of at most
// 50, each request repeated once (after asking for the book's upload when the service lacks it);
// what comes back is inserted and stored, and visible paragraphs left without one get a retry.
// Whoever must wait until a book's runs have ended (a reopen of the view) can ask when that is.
import { groupParagraphs, requestBatches } from "./grouping";

export const BOOK_NOT_ON_SERVICE = "210002";
export const PARALLEL_GROUPS = 3;

export interface RunParagraph {
  cfi: string;
  segmentId: string;
  markedText: string;
  words: number;
  sectionIndex: number;
  isPreload: boolean;
  isFullyInsidePageRange: boolean;
}

export interface TranslatedParagraph {
  cfi: string;
  translation: string;
}

export interface RunRequest {
  bookKey: string;
  source: string;
  target: string;
}

export interface RunDeps<P extends RunParagraph> {
  send: (paragraphs: P[]) => Promise<TranslatedParagraph[]>;
  /** The translations of `target` already stored, by CFI. */
  hasStored: (paragraph: P) => boolean;
  /** Asks for the book's upload (the caller does so once per book). */
  requestUpload: () => Promise<void>;
  /** Inserts and stores one request's translations (together). */
  deliver: (answers: { paragraph: P; translation: string }[]) => Promise<void>;
  markLoading: (paragraph: P) => void;
  clearLoading: (paragraph: P) => void;
  clearRetry: (paragraph: P) => void;
  markRetry: (paragraph: P, retry: () => void) => void;
}

/** Per book and target language: the CFIs being translated, with their section index. */
export class InFlight {
  private readonly entries = new Map<string, Map<string, number>>();

  private key = (bookKey: string, target: string) => `${bookKey}\u0000${target}`;

  /** Registers the paragraphs not registered yet and returns them. */
  claim<P extends RunParagraph>(bookKey: string, target: string, paragraphs: readonly P[]): P[] {
    const key = this.key(bookKey, target);
    const held = this.entries.get(key) ?? new Map<string, number>();
    this.entries.set(key, held);
    return paragraphs.filter((p) => {
      if (held.has(p.cfi)) return false;
      held.set(p.cfi, p.sectionIndex);
      return true;
    });
  }

  release(bookKey: string, target: string, paragraphs: readonly RunParagraph[]): void {
    const key = this.key(bookKey, target);
    const held = this.entries.get(key);
    if (!held) return;
    for (const p of paragraphs) held.delete(p.cfi);
    if (held.size === 0) this.entries.delete(key);
  }

  has(bookKey: string, target: string, cfi: string): boolean {
    return this.entries.get(this.key(bookKey, target))?.has(cfi) ?? false;
  }
}

/** Answers matched by CFI, else by position when the counts agree; a missing one is "". */
export function matchAnswers<P extends RunParagraph>(
  paragraphs: readonly P[],
  answers: readonly TranslatedParagraph[],
): { paragraph: P; translation: string }[] {
  const byCfi = new Map(answers.filter((a) => a.cfi).map((a) => [a.cfi, a.translation]));
  const byPosition = answers.length === paragraphs.length;
  return paragraphs.map((paragraph, at) => ({
    paragraph,
    translation:
      byCfi.get(paragraph.cfi) ??
      (byPosition && !answers[at]!.cfi ? answers[at]!.translation : undefined) ??
      "",
  }));
}

const codeOf = (error: unknown) =>
  String(
    (error as { code?: unknown } | null)?.code ??
      (error as { cause?: { code?: unknown } })?.cause?.code ??
      "",
  );

/** Runs `tasks` with at most `limit` at once. */
async function limited(tasks: (() => Promise<void>)[], limit: number): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < tasks.length) await tasks[next++]!();
  };
  await Promise.all(Array.from({ length: Math.min(limit, tasks.length) }, worker));
}

export class TranslationRuns<P extends RunParagraph> {
  private readonly generations = new Map<string, number>();
  private readonly running = new Map<string, number>();
  private readonly idleWaiters = new Map<string, (() => void)[]>();
  readonly inFlight = new InFlight();

  constructor(private readonly deps: RunDeps<P>) {}

  /** Whether the run `generation` of a book is still its newest. */
  current(bookKey: string, generation: number): boolean {
    return this.generations.get(bookKey) === generation;
  }

  /** Resolves once no run of the book is going on (at once when none is). */
  idle(bookKey: string): Promise<void> {
    if (!this.running.get(bookKey)) return Promise.resolve();
    return new Promise((resolve) => {
      const waiters = this.idleWaiters.get(bookKey) ?? [];
      waiters.push(resolve);
      this.idleWaiters.set(bookKey, waiters);
    });
  }

  private ended(bookKey: string): void {
    const left = (this.running.get(bookKey) ?? 1) - 1;
    if (left > 0) {
      this.running.set(bookKey, left);
      return;
    }
    this.running.delete(bookKey);
    const waiters = this.idleWaiters.get(bookKey) ?? [];
    this.idleWaiters.delete(bookKey);
    for (const resolve of waiters) resolve();
  }

  /** A new run supersedes the book's older one; a retry (`supersede` false) runs beside it. */
  async run(request: RunRequest, paragraphs: readonly P[], supersede = true): Promise<void> {
    const { bookKey, source, target } = request;
    const generation = (this.generations.get(bookKey) ?? 0) + (supersede ? 1 : 0);
    this.generations.set(bookKey, generation);
    if (source && source === target) return;
    const wanted = paragraphs.filter((p) => p.cfi && p.segmentId && p.markedText && !this.deps.hasStored(p));
    const claimed = this.inFlight.claim(bookKey, target, wanted);
    if (claimed.length === 0) return;
    const shown = claimed.filter((p) => !p.isPreload);
    const preload = claimed.filter((p) => p.isPreload);
    const groups = [...groupParagraphs(shown), ...groupParagraphs(preload)];
    // Each group leaves the registry as it ends, so that its retries can run at once.
    const tasks = groups.map((group) => async () => {
      try {
        await this.translateGroup(request, generation, group);
      } finally {
        for (const p of group) this.deps.clearLoading(p);
        this.inFlight.release(bookKey, target, group);
      }
    });
    this.running.set(bookKey, (this.running.get(bookKey) ?? 0) + 1);
    try {
      await limited(tasks, PARALLEL_GROUPS);
    } finally {
      this.ended(bookKey);
    }
  }

  private async translateGroup(request: RunRequest, generation: number, group: P[]): Promise<void> {
    // A newer run of the book takes over what has not started yet.
    if (!this.current(request.bookKey, generation)) return;
    for (const p of group) {
      if (this.deps.hasStored(p)) continue;
      this.deps.markLoading(p);
      this.deps.clearRetry(p);
    }
    const delivered = new Set<P>();
    for (const batch of requestBatches(group)) {
      if (!this.current(request.bookKey, generation)) return;
      const answers = await this.sendTwice(batch);
      if (!answers) {
        // Both attempts failed: every visible paragraph of the group still without one may retry.
        for (const p of group) if (!p.isPreload && !delivered.has(p)) this.markRetry(request, p);
        continue;
      }
      const matched = matchAnswers(batch, answers);
      const received = matched.filter((m) => m.translation);
      if (received.length) await this.deps.deliver(received);
      for (const { paragraph, translation } of matched) {
        if (translation) {
          delivered.add(paragraph);
          this.deps.clearRetry(paragraph);
        } else if (!paragraph.isPreload) this.markRetry(request, paragraph);
      }
    }
  }

  private markRetry(request: RunRequest, paragraph: P): void {
    this.deps.clearLoading(paragraph);
    this.deps.markRetry(paragraph, () => void this.run(request, [paragraph], false));
  }

  private async sendTwice(batch: P[]): Promise<TranslatedParagraph[] | null> {
    try {
      return await this.deps.send(batch);
    } catch (error) {
      console.warn("book translation: a request failed, trying once more", error);
      if (codeOf(error) === BOOK_NOT_ON_SERVICE) await this.deps.requestUpload().catch(() => undefined);
    }
    try {
      return await this.deps.send(batch);
    } catch (error) {
      console.warn("book translation: a request failed twice", error);
      return null;
    }
  }
}
