import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { App } from "antd";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EnvProvider } from "@/frame/env";
import { i18n } from "@/frame/i18n";
import { BROWSER_DEFAULT_REGION } from "@/services/serviceRegion";
import type { FeedbackMessage, FeedbackTicket, Page } from "@/services/feedback/messages";

// jsdom has no ResizeObserver; the component library's text area asks for one.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
// Nor matchMedia, which the history list's responsive layout reads.
window.matchMedia ??= ((media: string) => ({
  matches: false,
  media,
  onchange: null,
  addEventListener: () => undefined,
  removeEventListener: () => undefined,
  addListener: () => undefined,
  removeListener: () => undefined,
  dispatchEvent: () => false,
})) as typeof window.matchMedia;

const api = vi.hoisted(() => ({
  tickets: [] as FeedbackTicket[],
  messages: [] as FeedbackMessage[],
  submitted: [] as unknown[],
}));
vi.mock("@/services/feedback/api", async (original) => {
  const actual = await original<typeof import("@/services/feedback/api")>();
  const page = <T,>(items: T[]): Page<T> => ({
    items,
    totalCount: items.length,
    page: 1,
    size: 10,
    hasMore: false,
  });
  return {
    ...actual,
    listTickets: vi.fn(async () => page(api.tickets)),
    listMessages: vi.fn(async () => page(api.messages)),
    submitFeedback: vi.fn(async (submission: unknown) => {
      api.submitted.push(submission);
      return { ok: true, ticketId: "T-2" };
    }),
  };
});

const { FeedbackDrawer } = await import("@/app/feedback/FeedbackDrawer");
type FeedbackDrawerProps = Parameters<typeof FeedbackDrawer>[0];
const { listMessages, listTickets } = await import("@/services/feedback/api");
const { VideoWithTimeLeft } = await import("@/app/feedback/VideoWithTimeLeft");

const ticket = (id: string, extra: Partial<FeedbackTicket> = {}): FeedbackTicket => ({
  ticketId: id,
  question: "q",
  status: "OPEN",
  unreadCount: 0,
  createdAt: 1,
  updatedAt: 1,
  lastMessageTime: 1_700_000_000_000,
  ...extra,
});
const message = (
  id: string,
  txt: string,
  senderType: "USER" | "AGENT",
  minutes: number,
): FeedbackMessage => ({
  messageId: id,
  clientSendTime: 1_700_000_000_000 + minutes * 60_000,
  type: "TXT",
  content: { txt },
  senderType,
});

function mount(props: Partial<FeedbackDrawerProps> = {}) {
  const drawer = (more: Partial<FeedbackDrawerProps>) => (
    <EnvProvider region={{ ...BROWSER_DEFAULT_REGION, ttsEndpoints: [] }}>
      <App>
        <FeedbackDrawer
          open
          signedIn
          onClose={() => undefined}
          refreshUnread={refreshUnread}
          {...props}
          {...more}
        />
      </App>
    </EnvProvider>
  );
  const view = render(drawer({}));
  return { ...view, reopen: (more: Partial<FeedbackDrawerProps>) => view.rerender(drawer(more)) };
}
const refreshUnread = async () => undefined;

beforeEach(() => {
  api.tickets = [];
  api.messages = [];
  api.submitted = [];
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.mocked(listTickets).mockClear();
  vi.mocked(listMessages).mockClear();
});

describe("feedback drawer", () => {
  it("a support reply in markup shows literally, and cards carry their labels", async () => {
    api.tickets = [ticket("T-1")];
    api.messages = [
      message("m1", "My book will not open", "USER", 0),
      message("m2", "<img src=x onerror=alert(1)>", "AGENT", 30),
    ];
    mount();
    const cards = await screen.findAllByTestId("feedback-card");
    expect(cards).toHaveLength(2);
    expect(cards[0]).toHaveTextContent("Submit");
    expect(cards[1]).toHaveTextContent("Official Reply");
    expect(cards[1]).toHaveTextContent("<img src=x onerror=alert(1)>");
    expect(document.querySelector(".feedback-messages img")).toBeNull();
    expect(screen.queryByTestId("feedback-history-button")).toBeNull();
  });

  it("media: an https file URL shows as an image and opens the preview; other schemes never reach the page", async () => {
    api.tickets = [ticket("T-1")];
    api.messages = [
      message("m1", "see the picture", "USER", 0),
      {
        ...message("m2", "", "USER", 1),
        type: "IMG",
        fileUrl: "https://cdn.localhost/shot.png",
        content: {},
      },
      { ...message("m3", "", "USER", 2), type: "IMG", fileUrl: "javascript:alert(1)", content: {} },
    ];
    mount();
    const card = (await screen.findAllByTestId("feedback-card"))[0]!;
    const images = await waitFor(() => {
      const found = card.querySelectorAll("img");
      expect(found).toHaveLength(1);
      return found;
    });
    expect(images[0]).toHaveAttribute("src", "https://cdn.localhost/shot.png");
    expect(document.querySelector("iframe, object, embed")).toBeNull();
    fireEvent.click(images[0]!);
    const preview = await screen.findByTestId("feedback-preview");
    expect(preview).toHaveTextContent("1 / 1");
    expect(preview).toHaveTextContent("100%");
    fireEvent.keyDown(window, { key: "+" });
    expect(preview).toHaveTextContent("125%");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByTestId("feedback-preview")).toBeNull();
  });

  it("without tickets: the empty text, the new-ticket button and the community link", async () => {
    mount();
    expect(await screen.findByText("No feedback yet")).toBeInTheDocument();
    expect(screen.getByRole("link", { name: "Join our official community" })).toHaveAttribute(
      "href",
      expect.stringMatching(/^https:\/\/localhost\//),
    );
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    const composer = await screen.findByTestId("feedback-composer");
    const submit = within(composer).getByRole("button", { name: "Submit" });
    expect(submit).toBeDisabled();
    fireEvent.change(within(composer).getByRole("textbox"), { target: { value: "x".repeat(250) } });
    expect(within(composer).getByText("200/200")).toBeInTheDocument();
    await waitFor(() => expect(submit).toBeEnabled());
    fireEvent.click(submit);
    await waitFor(() =>
      expect(api.submitted).toEqual([{ question: "x".repeat(200), images: [], videos: [] }]),
    );
  });

  it("a draft outlives a switch of the interface language", async () => {
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "New" }));
    const composer = await screen.findByTestId("feedback-composer");
    fireEvent.change(within(composer).getByRole("textbox"), { target: { value: "half a thought" } });
    try {
      await act(() => i18n.changeLanguage("de"));
      await waitFor(() => expect(i18n.language).toBe("de"));
      const again = await screen.findByTestId("feedback-composer");
      expect(within(again).getByRole("textbox")).toHaveValue("half a thought");
    } finally {
      await act(() => i18n.changeLanguage("en"));
    }
  });

  it("a closed latest ticket shows the closed hint instead of the details button; two tickets show the history", async () => {
    api.tickets = [ticket("T-1", { status: "CLOSED", unreadCount: 1 }), ticket("T-0")];
    const closed = vi.fn();
    mount({ onClose: closed });
    expect(
      await screen.findByText("This feedback is closed. Create a new one for help."),
    ).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Add Details" })).toBeNull();
    fireEvent.click(screen.getByTestId("feedback-history-button"));
    const history = await screen.findByTestId("feedback-history");
    expect(within(history).getAllByRole("listitem")).toHaveLength(2);
    const back = screen.getByRole("button", { name: "Back" });
    const panel = within(back.parentElement!);
    fireEvent.click(back);
    // The panel goes once its closing motion ends, which a loaded machine can put past a second.
    await waitFor(() => expect(screen.queryByRole("button", { name: "Back" })).toBeNull(), {
      timeout: 10_000,
    });
    expect(closed).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("feedback-history-button"));
    fireEvent.click(panel.getByRole("button", { name: "Close" }));
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a signed-in user's list is fetched 1.5 s after mounting, before the drawer opens", true, 1],
    ["a guest's waits for the drawer", false, 0],
  ])("%s", async (_name, signedIn, calls) => {
    vi.useFakeTimers();
    api.tickets = [ticket("T-1")];
    mount({ open: false, signedIn });
    await vi.advanceTimersByTimeAsync(1_499);
    expect(listTickets).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(listTickets).toHaveBeenCalledTimes(calls);
  });

  it("opening marks the latest ticket read, and a change of the unread total reloads the list", async () => {
    vi.useFakeTimers();
    api.tickets = [ticket("T-1", { unreadCount: 2 })];
    api.messages = [message("m1", "hello", "AGENT", 0)];
    let unreadChanged: (total: number) => void = () => undefined;
    const { reopen } = mount({
      open: false,
      onUnreadChange: (listener) => {
        unreadChanged = listener;
        return () => undefined;
      },
    });
    await vi.advanceTimersByTimeAsync(1_500);
    expect(listMessages).not.toHaveBeenCalled();
    api.tickets = [ticket("T-1")];
    reopen({ open: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(vi.mocked(listMessages).mock.calls).toEqual([["T-1", 1, 10]]);
    // Read with unread replies: page 1 of the list again, after the messages.
    expect(listTickets).toHaveBeenCalledTimes(2);
    expect(screen.getByText("hello")).toBeInTheDocument();
    unreadChanged(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(vi.mocked(listTickets).mock.calls.at(-1)).toEqual([1, 10]);
    expect(listTickets).toHaveBeenCalledTimes(3);
    // A fall of the total is no news for the messages: they are not read again.
    expect(listMessages).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["opened again before the list's reload answers", true, 3],
    ["left open", false, 2],
  ])(
    "a rise of the unread total shows the new reply without waiting 3 s when the drawer is %s",
    async (_name, reopens, reads) => {
      vi.useFakeTimers();
      api.tickets = [ticket("T-1")];
      api.messages = [message("m1", "hello", "AGENT", 0)];
      let unreadChanged: (total: number) => void = () => undefined;
      const { reopen } = mount({
        onUnreadChange: (listener) => {
          unreadChanged = listener;
          return () => undefined;
        },
      });
      await vi.advanceTimersByTimeAsync(0);
      expect(screen.getByText("hello")).toBeInTheDocument();
      if (reopens) reopen({ open: false });

      // A reply comes and the badge rises; the list's reload is on its way.
      api.messages = [message("m1", "hello", "AGENT", 0), message("m2", "a reply", "AGENT", 1)];
      let answerList = () => undefined as void;
      vi.mocked(listTickets).mockImplementationOnce(
        () =>
          new Promise((resolve) => {
            answerList = () =>
              resolve({
                items: [ticket("T-1", { unreadCount: 1 })],
                totalCount: 1,
                page: 1,
                size: 10,
                hasMore: false,
              });
          }),
      );
      unreadChanged(1);
      if (reopens) {
        reopen({ open: true });
        await vi.advanceTimersByTimeAsync(0);
        expect(screen.getByText("a reply")).toBeInTheDocument();
      }
      // The list tells of the unread reply: the ticket is read and marked read (page 1 again).
      api.tickets = [ticket("T-1")];
      answerList();
      await vi.waitFor(() => expect(listTickets).toHaveBeenCalledTimes(3));
      expect(listMessages).toHaveBeenCalledTimes(reads);
      expect(screen.getByText("a reply")).toBeInTheDocument();
      // No more reads once the list says read.
      await vi.advanceTimersByTimeAsync(5_000);
      expect(listMessages).toHaveBeenCalledTimes(reads);
      expect(listTickets).toHaveBeenCalledTimes(3);
    },
  );

  it("a video shows its time left once its length is known, and follows playback", () => {
    render(<VideoWithTimeLeft src="blob:video" />);
    const video = document.querySelector("video")!;
    expect(screen.queryByTestId("feedback-video-left")).toBeNull();
    Object.defineProperty(video, "duration", { configurable: true, value: 125 });
    fireEvent.loadedMetadata(video);
    expect(screen.getByTestId("feedback-video-left")).toHaveTextContent("02:05");
    video.currentTime = 65;
    fireEvent.timeUpdate(video);
    expect(screen.getByTestId("feedback-video-left")).toHaveTextContent("01:00");
  });
});
