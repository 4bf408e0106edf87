import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CreationCenter } from "@/ai/podcast/CreationCenter";
import { podcastRuntime } from "@/ai/podcast/install";
import { PodcastLayer } from "@/ai/podcast/PodcastLayer";
import type { PodcastTask } from "@/ai/podcast/types";
import { i18n } from "@/frame/i18n";
import { currentDatabaseName } from "@/store/database";

const t = (key: string) => String(i18n.t(key));
// Waits are generous: the machine may be loaded.
const slow = { timeout: 10_000 };

const hostile = '<img src=x onerror="window.__hit=1">';
const playable = (localId: string, createdAt: number): PodcastTask => ({
  localId,
  podcastId: `p-${localId}`,
  requestId: `r-${Math.random()}`,
  bookId: "b1",
  title: hostile,
  state: "SUCCESS",
  status: "success",
  progress: 100,
  generationProgress: 100,
  playable: true,
  durationMs: 60_000,
  latestSegmentIndex: 0,
  retryAllowed: false,
  unread: true,
  createdAt,
  updatedAt: createdAt,
});

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

beforeEach(() => {
  window.sessionStorage.clear();
  const { api } = podcastRuntime();
  vi.spyOn(api, "active").mockResolvedValue([]);
  vi.spyOn(api, "status").mockResolvedValue([]);
  vi.spyOn(api, "history").mockResolvedValue([]);
  vi.spyOn(api, "detail").mockResolvedValue({
    podcastId: "p-a",
    state: "SUCCESS",
    title: hostile,
    durationMs: 60_000,
    segments: [
      { segmentIndex: 0, startMs: 0, durationMs: 60_000, text: "Hello there.", audioUrl: "https://a/0.wav" },
    ],
  });
});
afterEach(cleanup);

describe("the podcast layer", () => {
  it("shows a playable toast with the title as text, and its action opens the player", async () => {
    render(<PodcastLayer />);
    await act(() => podcastRuntime().notifications.add(playable("a", 1), "playable"));
    const toast = await screen.findByTestId("podcast-toast", undefined, slow);
    expect(toast.textContent).toContain(hostile);
    expect(toast.querySelector("img")).toBeNull();
    fireEvent.click(screen.getByText(t("ai_podcast_play")));
    const title = await screen.findByTestId("podcast-player-title", undefined, slow);
    expect(title.textContent).toBe(hostile);
    await waitFor(
      () => expect(screen.getByTestId("podcast-subtitles").textContent).toBe("Hello there."),
      slow,
    );
    await waitFor(() => expect(screen.queryByTestId("podcast-toast")).toBeNull(), slow);
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByTestId("podcast-player")).toBeNull(), slow);
  });
});

describe("the creation centre", () => {
  it("lists the book's playable podcasts newest first and deletes one after a confirmation", async () => {
    const { cache, api } = podcastRuntime();
    const remove = vi.spyOn(api, "remove").mockResolvedValue(undefined);
    cache.write(currentDatabaseName(), {
      old: playable("old", 1),
      new: playable("new", 2),
      other: { ...playable("other", 3), bookId: "b2" },
      running: { ...playable("running", 4), playable: false, status: "pending" },
    });
    render(
      <App>
        <CreationCenter bookId="b1" />
      </App>,
    );
    const items = await screen.findAllByTestId("podcast-center-item", undefined, slow);
    expect(items).toHaveLength(2);
    expect(items[0]!.textContent).toContain(hostile);
    expect(items[0]!.querySelector("img[src='x']")).toBeNull();
    fireEvent.click(items[0]!.querySelector(`button[aria-label="${t("ai_podcast_delete_title")}"]`)!);
    expect(remove).not.toHaveBeenCalled();
    fireEvent.click(await screen.findByRole("button", { name: /ok/i }, slow));
    await waitFor(() => expect(remove).toHaveBeenCalledWith("p-new"), slow);
    await waitFor(() => expect(screen.getAllByTestId("podcast-center-item")).toHaveLength(1), slow);
    expect(Object.keys(cache.read(currentDatabaseName()))).not.toContain("new");
  });

  it("says so when there are none", async () => {
    render(
      <App>
        <CreationCenter bookId="nothing" />
      </App>,
    );
    expect(await screen.findByText(t("ai_podcast_empty"), undefined, slow)).toBeTruthy();
  });
});
