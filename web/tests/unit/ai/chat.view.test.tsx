import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatSession, ChatView } from "@/ai/chat/session";
import { STREAMING_SHOW_MS, useSessionView } from "@/ai/chat/useSessionView";

function fakeSession() {
  let view: ChatView = { messages: [], streaming: null, loading: true, dailyLimit: false, error: null };
  const listeners = new Set<(view: ChatView) => void>();
  const session = {
    state: () => view,
    subscribe: (listener: (view: ChatView) => void) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  } as unknown as ChatSession;
  const set = (patch: Partial<ChatView>) => {
    view = { ...view, ...patch };
    for (const listener of listeners) listener(view);
  };
  const stream = (content: string) => set({ streaming: { content } as ChatView["streaming"] });
  return { session, set, stream };
}

describe("the conversation's shown state", () => {
  beforeEach(() => {
    vi.useFakeTimers({
      toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"],
    });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("shows a streaming answer at most every interval, its latest text, and other changes at once", async () => {
    const { session, set, stream } = fakeSession();
    const { result } = renderHook(() => useSessionView(session));
    const shown = () => result.current.streaming?.content ?? null;
    act(() => stream("a"));
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(shown()).toBe("a");
    for (const text of ["ab", "abc", "abcd"]) act(() => stream(text));
    await act(() => vi.advanceTimersByTimeAsync(STREAMING_SHOW_MS / 2));
    expect(shown()).toBe("a");
    await act(() => vi.advanceTimersByTimeAsync(STREAMING_SHOW_MS / 2 + 20));
    expect(shown()).toBe("abcd");
    // The answer ends: shown without waiting.
    act(() => stream("abcde"));
    act(() => set({ streaming: null, loading: false }));
    expect(result.current.loading).toBe(false);
    expect(shown()).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(STREAMING_SHOW_MS * 2));
    expect(shown()).toBeNull();
  });
});
