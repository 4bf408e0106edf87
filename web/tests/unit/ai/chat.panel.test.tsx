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
  httpClient: { post: async () => ({ code: 0, data: [] }), get: async () => ({ code: 0, data: [] }) },
}));

const { ChatPanel, SHOW_DELAY_MS } = await import("@/ai/chat/ChatPanel");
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
