import { describe, expect, it, vi } from "vitest";
import { ChatSession, type ChatRecords } from "@/ai/chat/session";
import type { ChatMessage } from "@/ai/chat/types";
import { showPodcasts } from "@/ai/podcast/conversation";
import { taskFromStatus } from "@/ai/podcast/tasks";
import type { PodcastStatusInfo, PodcastTask } from "@/ai/podcast/types";
import type { EventBus } from "@/services/eventBus";

function memoryRecords(initial: ChatMessage[] = []): ChatRecords & { stored: ChatMessage[] } {
  const stored = [...initial];
  return {
    stored,
    get: async () => [...stored],
    add: async (_hash, messages) => void stored.push(...messages),
    edit: async (_hash, message) => {
      const at = stored.findIndex(
        (m) =>
          m.role === message.role && m.sessionId === message.sessionId && m.sequenceId === message.sequenceId,
      );
      stored[at] = { ...stored[at]!, ...message };
    },
  };
}

function session(initial: ChatMessage[] = []) {
  const records = memoryRecords(initial);
  let next = 0;
  const made = new ChatSession(
    { hash: "h1", bookId: "b1", title: "T", author: "A" },
    {
      records,
      api: { vote: async () => undefined },
      uuid: () => `id-${++next}`,
      podcastQuestion: () => "podcast",
    },
  );
  return { session: made, records };
}

const task = (patch: Partial<PodcastTask> & Partial<PodcastStatusInfo> = {}): PodcastTask => ({
  ...taskFromStatus({ podcastId: "p1", bookId: "b1", state: "GENERATING" }, "Podcast", 0),
  ...patch,
});

const question = (id: string): ChatMessage => ({
  role: "user",
  content: id,
  sessionId: `s-${id}`,
  sequenceId: `q-${id}`,
});
const shape = (messages: ChatMessage[]) =>
  messages.map((m) => (m.podcast ? `podcast:${String(m.podcast.podcastId)}` : `${m.role}:${m.content}`));

describe("podcasts in a book's conversation", () => {
  it("stores the request and puts the podcast right after it; a newer state replaces the entry", async () => {
    const { session: chat, records } = session([question("a")]);
    await chat.load();
    const asked = await chat.addRequest("Make a podcast");
    await chat.addPodcast(
      task({ localId: asked.localId, userSessionId: asked.sessionId, userSequenceId: asked.sequenceId }),
    );
    await chat.addPodcast(
      task({
        localId: asked.localId,
        userSessionId: asked.sessionId,
        userSequenceId: asked.sequenceId,
        progress: 40,
      }),
    );
    expect(shape(chat.state().messages)).toEqual(["user:a", "user:Make a podcast", "podcast:p1"]);
    expect(records.stored).toHaveLength(3);
    expect(records.stored[1]).toMatchObject({ rag: false, reference: null, sessionId: asked.sessionId });
    expect(records.stored[2]).toMatchObject({
      role: "assistant",
      content: "",
      podcastLocalId: asked.localId,
      sessionId: asked.sessionId,
      sequenceId: asked.sequenceId,
      podcastDeleted: false,
      podcast: { progress: 40 },
    });
  });

  it("shows a stored podcast after its request, marks a deleted one and leaves out one without its request", async () => {
    const podcast: ChatMessage = {
      role: "assistant",
      content: "",
      podcast: { podcastId: "p1" },
      podcastLocalId: "p1",
      sessionId: "s-a",
      sequenceId: "q-a",
    };
    const { session: chat, records } = session([question("a"), question("b"), podcast]);
    await chat.load();
    expect(shape(chat.state().messages)).toEqual(["user:a", "podcast:p1", "user:b"]);
    await chat.addPodcast(task({ localId: "p1", unavailableCode: 300000 }));
    expect(records.stored[2]).toMatchObject({ podcastDeleted: true, podcast: { unavailableCode: 300000 } });
    await chat.addPodcast(
      task({ localId: "p2", podcastId: "p2", userSessionId: "s-x", userSequenceId: "q-x" }),
    );
    expect(records.stored).toHaveLength(3);
  });

  it("merges the history into the cached tasks, hands them over and tracks the running ones", async () => {
    const cached = task({ localId: "local-1", userSessionId: "s-a", userSequenceId: "q-a", title: "Mine" });
    const history: PodcastStatusInfo[] = [
      { podcastId: "p1", bookId: "b1", state: "SUCCESS" },
      { podcastId: "p2", bookId: "b1", state: "GENERATING", sessionId: "s-b", sequenceId: "q-b" },
    ];
    const handed: PodcastTask[] = [];
    const dispatch = vi.fn(async (_name: string, _detail: unknown) => undefined);
    let database = "db-1";
    const run = () =>
      showPodcasts(
        "b1",
        { addPodcast: async (t) => void handed.push(t as PodcastTask) },
        {
          runtime: {
            api: { history: async () => history } as never,
            cache: {
              read: () => ({ one: cached, other: task({ bookId: "b2", podcastId: "p9" }) }),
              write() {},
              clear() {},
            },
            translate: (key) => key,
          },
          database: () => database,
          bus: { dispatch } as unknown as EventBus,
        },
      );
    await run();
    expect(handed.map((t) => [t.localId, t.status, t.userSessionId])).toEqual([
      ["local-1", "success", "s-a"],
      ["p2", "pending", "s-b"],
    ]);
    expect(dispatch.mock.calls.map(([name, t]) => [name, (t as PodcastTask).podcastId])).toEqual([
      ["aiPodcastTask:start", "p2"],
    ]);

    handed.length = 0;
    history.length = 0;
    history.push({ podcastId: "p3", bookId: "b1" });
    const pending = run();
    database = "db-2";
    await pending;
    expect(handed).toEqual([]);
  });
});
