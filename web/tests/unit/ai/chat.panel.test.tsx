import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "@/ai/chat/types";
import { installReaderFacade, type ReaderFacade } from "@/reader/facade";
import { useDrawerStore } from "@/reader/stores/drawerStore";

const stored: ChatMessage[] = [];
const sent: string[] = [];
let answer = "";
let reads = 0;
// The guide questions the service gives, when they are given, and when they were asked for.
let guide: unknown[] = [];
let guideGiven: Promise<void> = Promise.resolve();
const guideAsked: number[] = [];

vi.mock("@/services/auth", () => ({ useAuth: () => ({ isGuest: false, user: { id: "u" } }) }));
vi.mock("@/frame/weblog/WebLogProvider", () => ({
  useWebLog: () => ({ logActionDynamic: () => undefined }),
}));
vi.mock("@/ai/chat/records", () => ({
  appChatRecords: {
    get: async () => {
      reads += 1;
      return [...stored];
    },
    add: async (_hash: string, messages: ChatMessage[]) => void stored.push(...messages),
    edit: async () => undefined,
  },
}));
vi.mock("@/services/authenticatedFetch", () => ({
  authenticatedFetch: async (_path: string, init: RequestInit) => {
    sent.push(init.body as string);
    return new Response(answer, { headers: { "content-type": "text/event-stream" } });
  },
}));
vi.mock("@/services/httpClient", () => ({
  httpClient: {
    post: async (path: string) => {
      if (!path.endsWith("/guideQuestion")) return { code: 0, data: [] };
      guideAsked.push(performance.now());
      await guideGiven;
      return { code: 0, data: guide };
    },
    get: async () => ({ code: 0, data: [] }),
  },
}));

const { ChatPanel, SHOW_DELAY_MS } = await import("@/ai/chat/ChatPanel");
const { SUGGESTION_DELAY_MS } = await import("@/ai/chat/suggestions");
const { setPodcastSettings } = await import("@/ai/podcast/settings");
const { fillReaderSlots } = await import("@/reader/slots");
const { useReadAloudStatusStore } = await import("@/tts/statusStore");
const { eventBus } = await import("@/services/eventBus");
const { forgetEntitlements, loadBookEntitlements, setEntitlementGetter } =
  await import("@/tts/voices/expressive");
const { markNotEntitled } = await import("@/ai/podcast/entitlement");

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const chunk = (data: string) =>
  `event:AI_ANSWER_CHUNK\ndata:${JSON.stringify({ data, sessionId: "s", sequenceId: "q" })}\n\n`;

describe("the assistant's panel", () => {
  beforeEach(() => {
    stored.length = 0;
    sent.length = 0;
    guide = [];
    guideGiven = Promise.resolve();
    guideAsked.length = 0;
    installReaderFacade({
      bookData: {
        get: () => ({
          id: "k",
          book: { hash: "h1", title: "T", format: "EPUB" },
          file: null,
          config: null,
          bookDoc: null,
        }),
      },
    } as unknown as ReaderFacade);
    useDrawerStore.getState().openDrawer("ai", "k");
  });
  afterEach(() => {
    cleanup();
    installReaderFacade(null);
    useDrawerStore.getState().closeDrawer();
  });

  it("shows the empty line, streams a sanitised answer with its citation and offers no stand-in suggestions", async () => {
    answer =
      chunk('**Bold** [ab12] <img src=x onerror="window.__pwned=1">') +
      `event:AI_ANSWER_SOURCE_INDEX\ndata:${JSON.stringify({ sequenceId: "q", data: JSON.stringify({ contentId: "ab12", content: "p" }) })}\n\n` +
      "event:END\ndata:\n\n";
    render(
      <App>
        <ChatPanel bookKey="k" />
      </App>,
    );
    await waitFor(() => expect(document.querySelector(".ai-chat-empty")).not.toBeNull(), {
      timeout: SHOW_DELAY_MS + 2000,
    });
    const input = screen.getByRole("textbox");
    fireEvent.change(input, { target: { value: "What is it?" } });
    await act(async () => {
      fireEvent.keyDown(input, { key: "Enter", code: "Enter", keyCode: 13, charCode: 13 });
    });
    await waitFor(() => expect(stored.map((m) => m.role)).toEqual(["user", "assistant"]));
    const panel = screen.getByTestId("ai-chat-panel");
    await waitFor(() => expect(panel.querySelector(".ai-chat-reply strong")).not.toBeNull());
    expect(panel.querySelector("strong")?.textContent).toBe("Bold");
    expect(panel.querySelector('span.source-index[data-source="source-ab12"]')?.textContent).toBe("1");
    expect(panel.querySelector("img")).toBeNull();
    expect(JSON.parse(sent[0]!)).toMatchObject({ question: "What is it?", mode: "NORMAL", bookId: "h1" });
    expect(panel.querySelector(".ai-chat-suggestion")).toBeNull();
  });

  // Suggestions: the guide questions are asked for once the panel is shown and a while after; three
  // of them show, fewer show none (no stand-ins of the panel's own), a question asked meanwhile wins.
  it.each([
    ["four guide questions show three", ["a", "b", "c", "d"], false, 3],
    ["two show none", ["a", "b"], false, 0],
    ["none show none", [], false, 0],
    ["a question asked meanwhile shows none", ["a", "b", "c", "d"], true, 0],
  ])("%s", async (_name, questions, askMeanwhile, count) => {
    guide = questions;
    let give: () => void = () => undefined;
    guideGiven = new Promise((resolve) => (give = resolve));
    answer = chunk("An answer.") + "event:END\ndata:\n\n";
    const openedAt = performance.now();
    render(
      <App>
        <ChatPanel bookKey="k" />
      </App>,
    );
    await waitFor(() => expect(guideAsked).toHaveLength(1), {
      timeout: SHOW_DELAY_MS + SUGGESTION_DELAY_MS + 2000,
    });
    expect(guideAsked[0]! - openedAt).toBeGreaterThanOrEqual(SHOW_DELAY_MS + SUGGESTION_DELAY_MS - 1);
    if (askMeanwhile) {
      const input = screen.getByRole("textbox");
      fireEvent.change(input, { target: { value: "Mine?" } });
      await act(async () => {
        fireEvent.keyDown(input, { key: "Enter", code: "Enter", keyCode: 13, charCode: 13 });
      });
      await waitFor(() => expect(stored.map((m) => m.role)).toEqual(["user", "assistant"]));
    }
    await act(async () => {
      give();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    const shown = () => [...document.querySelectorAll(".ai-chat-suggestion")].map((n) => n.textContent);
    if (count) await waitFor(() => expect(shown()).toHaveLength(count));
    expect(shown()).toHaveLength(count);
    expect(new Set(shown()).size).toBe(count);
    for (const question of shown()) expect(questions).toContain(question);
  });

  it("reloads its history when the guest's messages reach this book's record", async () => {
    render(
      <App>
        <ChatPanel bookKey="k" />
      </App>,
    );
    await waitFor(() => expect(document.querySelector(".ai-chat-empty")).not.toBeNull(), {
      timeout: SHOW_DELAY_MS + 2000,
    });
    stored.push({ role: "user", content: "Asked as a guest", sessionId: "g", sequenceId: "g1" });
    // The listener reads the records at once, or not at all.
    const before = reads;
    void eventBus.dispatch("guestChatRecordsMigrated", { bookIds: ["other"] });
    expect(reads).toBe(before);
    void eventBus.dispatch("guestChatRecordsMigrated", { bookIds: ["h1"] });
    expect(reads).toBe(before + 1);
    await waitFor(() => expect(document.body.textContent).toContain("Asked as a guest"));
  });

  it("puts the podcast entry in the switch row and a stored podcast's card after its request", async () => {
    fillReaderSlots({ bookLanguage: (key) => useReadAloudStatusStore.getState().bookLangs[key] });
    setPodcastSettings({ enabled: true, supportedLanguages: ["en"] });
    const ids = { sessionId: "s-p", sequenceId: "q-p" };
    stored.push(
      { role: "user", content: "Make a podcast", localId: "l-p", ...ids },
      { role: "user", content: "Later", sessionId: "s-l", sequenceId: "q-l" },
      {
        role: "assistant",
        content: "",
        podcastLocalId: "l-p",
        podcast: {
          localId: "l-p",
          podcastId: "p1",
          title: "<img src=x onerror>",
          status: "pending",
          progress: 10,
        },
        ...ids,
      },
    );
    render(
      <App>
        <ChatPanel bookKey="k" />
      </App>,
    );
    const panel = screen.getByTestId("ai-chat-panel");
    const entry = () => panel.querySelector('.ai-chat-switches [data-testid="podcast-entry"]');
    // The entry waits for the book's language, detected after the book opened, and for the
    // account's entitlements, asked then.
    expect(entry()).toBeNull();
    act(() => useReadAloudStatusStore.getState().setBookLang("k", "en", false));
    expect(entry()).toBeNull();
    setEntitlementGetter(async () => [{ entitlementCode: "AI_PODCAST", valid: true }]);
    await act(() => loadBookEntitlements("k"));
    expect(entry()).not.toBeNull();
    await waitFor(() => expect(panel.querySelector('[data-testid="podcast-card"]')).not.toBeNull(), {
      timeout: SHOW_DELAY_MS + 2000,
    });
    const order = [...panel.querySelectorAll(".ai-chat-question, [data-testid='podcast-card']")].map(
      (node) => node.getAttribute("data-testid") ?? node.textContent,
    );
    expect(order).toEqual(["Make a podcast", "podcast-card", "Later"]);
    expect(panel.querySelector("img")).toBeNull();
    // A refusal for want of the entitlement takes the entry away.
    act(() => markNotEntitled());
    expect(entry()).toBeNull();
    setEntitlementGetter(null);
    forgetEntitlements();
    setPodcastSettings({});
  });
});
