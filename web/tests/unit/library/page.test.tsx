import "../../support/nodeBlob";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { App } from "antd";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import LibraryLayout from "@/app/library/layout";
import LibraryPage from "@/app/library/page";
import { EnvProvider } from "@/frame/env";
import { ExternalFilesProvider } from "@/frame/ExternalFilesProvider";
import { ThemeContextProvider } from "@/frame/theme";
import { WebLogProvider } from "@/frame/weblog";
import { AuthProvider, type AuthClient, type AuthSessionSummary } from "@/services/auth";
import { BROWSER_DEFAULT_REGION } from "@/services/serviceRegion";
import { getAllRecords, getAppService, groupStore, libraryStore, type EntityRecord } from "@/store";
import { captureLogs, setPath, settle } from "../frame/support";

// Counts the renders of book covers, one per render of a book tile.
const covers = vi.hoisted(() => ({ renders: 0 }));
vi.mock("@/store/covers", async (importOriginal) => {
  const real = await importOriginal<typeof import("@/store/covers")>();
  return {
    ...real,
    useBookCoverImgSrc: (...args: Parameters<typeof real.useBookCoverImgSrc>) => {
      covers.renders += 1;
      return real.useBookCoverImgSrc(...args);
    },
  };
});

// jsdom has no layout; the component library's menus still observe sizes.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const HOSTILE = '<img src=x onerror="alert(1)">';

function summary(): AuthSessionSummary {
  return {
    status: "idle",
    profile: null,
    accountId: null,
    displayName: null,
    accessExpiresAt: null,
    error: null,
  };
}

function mount() {
  const client: AuthClient = {
    state: async () => summary(),
    ensureGuest: async () => summary(),
    start: async () => summary(),
    cancel: async () => summary(),
    userInfo: async () => ({}),
    listen: async () => () => undefined,
  };
  render(
    <EnvProvider region={{ ...BROWSER_DEFAULT_REGION, region: "GLOBAL", ttsEndpoints: [] }}>
      <WebLogProvider
        send={async () => undefined}
        webLogHosts={[]}
        device={async () => ({ deviceId: "d", version: "1", osType: "l", osVersion: "1", arch: "x" })}
      >
        <AuthProvider deps={{ client }}>
          <ThemeContextProvider>
            <App>
              <ExternalFilesProvider>
                <LibraryLayout>
                  <LibraryPage />
                </LibraryLayout>
              </ExternalFilesProvider>
            </App>
          </ThemeContextProvider>
        </AuthProvider>
      </WebLogProvider>
    </EnvProvider>,
  );
}

beforeEach(async () => {
  localStorage.clear();
  libraryStore.setState({ library: [] });
  groupStore.setState({ list: [], originList: [], selectedId: "" });
  setPath("/library");
  const service = await getAppService();
  const existing = await service.loadLibraryBooks();
  if (existing.length) await service.deleteBooksInBatch(existing, false);
});

describe("library page", () => {
  it("shows a guest's books with titles and authors as text, sorted by the saved choice", async () => {
    const service = await getAppService();
    await service.saveLibraryBooks([
      { hash: "a1", bookId: "b-1", title: HOSTILE, author: "<b>bold</b>", format: "EPUB", updatedAt: 2 },
      { hash: "a2", bookId: "b-2", title: "Second", format: "PDF", updatedAt: 1 },
    ]);
    mount();
    await settle(() => document.querySelectorAll(".book-tile").length === 2);
    const tiles = [...document.querySelectorAll<HTMLElement>(".book-tile")];
    expect(within(tiles[0]!).getAllByText(HOSTILE).length).toBeGreaterThan(0);
    expect(within(tiles[0]!).getByText("<b>bold</b>")).toBeInTheDocument();
    expect(document.querySelector('img[src="x"]')).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "sort" }));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Date Updated" }));
    await settle(() => document.querySelector(".book-tile .tile-title")?.textContent === "Second");
    const saved = JSON.parse(localStorage.getItem("defaultLocalCache") ?? "{}") as Record<string, unknown>;
    expect(saved.libraryFilterInfo).toEqual({ type: "All Files", sort: "Date Updated", order: "old" });
  });

  it("sorts Han titles by their readings once these have loaded", async () => {
    const service = await getAppService();
    await service.saveLibraryBooks([
      { hash: "c1", bookId: "b-c1", title: "阿里", format: "EPUB" },
      { hash: "c2", bookId: "b-c2", title: "Banana", format: "EPUB" },
      { hash: "c3", bookId: "b-c3", title: "中文", format: "EPUB" },
    ]);
    mount();
    await settle(() => document.querySelectorAll(".book-tile").length === 3);
    fireEvent.click(screen.getByRole("button", { name: "sort" }));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Alphabetical" }));
    const order = () =>
      [...document.querySelectorAll(".book-tile .tile-title")].map((title) => title.textContent).join(",");
    await settle(() => order() === "中文,Banana,阿里");
  });

  it("an empty library shows its import action, which opens the file picker", async () => {
    const picked = vi.spyOn(HTMLInputElement.prototype, "click").mockImplementation(() => undefined);
    mount();
    await settle(() => document.querySelector(".library-page")?.getAttribute("data-loaded") === "true");
    fireEvent.click(await screen.findByRole("button", { name: "Import Files" }));
    expect(picked.mock.contexts).toEqual([screen.getByTestId("library-file-input")]);
    picked.mockRestore();
  });

  it("renames a book through its menu, holding the 20-unit limit", async () => {
    const service = await getAppService();
    await service.saveLibraryBooks([{ hash: "r1", bookId: "b-r", title: "Old", format: "EPUB" }]);
    mount();
    await settle(() => document.querySelectorAll(".book-tile").length === 1);
    fireEvent.click(screen.getByRole("button", { name: "menu" }));
    fireEvent.click(await screen.findByText("Rename"));
    const input = await screen.findByRole("textbox", { name: "Please enter a new name" });
    fireEvent.change(input, { target: { value: "x".repeat(50) } });
    expect((input as HTMLInputElement).value).toHaveLength(40);
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    await settle(() => document.querySelector(".book-tile .tile-title")?.textContent === "x".repeat(40));
    const records = await getAllRecords<EntityRecord>("AppFileSystem", "books");
    expect(records.find((record) => record.value.hash === "r1")?.value.title).toBe("x".repeat(40));
  });

  it("a page render leaves unchanged tiles alone, and the tiles act with the page's current state", async () => {
    const service = await getAppService();
    await service.saveLibraryBooks([
      { hash: "s1", bookId: "b-s1", title: "One", format: "EPUB" },
      { hash: "s2", bookId: "b-s2", title: "Two", format: "EPUB" },
      { hash: "s3", bookId: "b-s3", title: "Three", format: "EPUB" },
    ]);
    mount();
    await settle(() => document.querySelectorAll(".book-tile").length === 3);
    // The covers have settled once their source stops changing over several turns.
    let seen = -1;
    let still = 0;
    await settle(() => {
      still = covers.renders === seen ? still + 1 : 0;
      seen = covers.renders;
      return still >= 5;
    });
    fireEvent.click(screen.getAllByRole("button", { name: "menu" })[0]!);
    fireEvent.click(await screen.findByText("Rename"));
    await screen.findByRole("textbox", { name: "Please enter a new name" });
    expect(covers.renders).toBe(seen);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(document.querySelector(".library-select-button")!);
    const second = () => document.querySelectorAll(".book-tile")[1]!;
    fireEvent.click(second());
    await settle(() => second().classList.contains("selected"));
    expect(document.querySelectorAll(".book-tile.selected")).toHaveLength(1);
  });

  describe("screen wake lock", () => {
    afterEach(() => {
      Reflect.deleteProperty(navigator, "wakeLock");
    });

    it.each<[string, boolean]>([
      ["held while the shelf is shown and released when it goes", true],
      ["refused: only logged, and the shelf still loads", false],
    ])("%s", async (_case, granted) => {
      const release = vi.fn(async () => undefined);
      const sentinel = Object.assign(new EventTarget(), { release });
      const request = vi.fn(async () => {
        if (!granted) throw new DOMException("not allowed", "NotAllowedError");
        return sentinel;
      });
      Object.defineProperty(navigator, "wakeLock", { value: { request }, configurable: true });
      const logs = captureLogs();
      const service = await getAppService();
      // A hash of its own per case: a book deleted before stays deleted under its hash.
      await service.saveLibraryBooks([
        { hash: `w-${granted}`, bookId: `b-w-${granted}`, title: "Awake", format: "EPUB" },
      ]);
      mount();
      await settle(
        () => document.querySelectorAll(".book-tile").length === 1 && request.mock.calls.length === 1,
      );
      expect(request).toHaveBeenCalledWith("screen");
      await settle(() => logs.entries.some((entry) => entry.level === (granted ? "info" : "warn")));
      expect(logs.entries.filter((entry) => entry.level === "error")).toEqual([]);
      cleanup();
      expect(release).toHaveBeenCalledTimes(granted ? 1 : 0);
    });
  });
});
