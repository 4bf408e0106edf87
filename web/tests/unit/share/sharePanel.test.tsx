import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ShareHost, closeShare, openShare } from "@/app/share";
import type { ShareDeps } from "@/app/share/panelFlow";
import { ThemeContextProvider } from "@/frame/theme";
import type { LibraryBook } from "@/store/shelf";

const books: LibraryBook[] = [
  { hash: "h1", bookId: "b1", title: "One", format: "EPUB", uploadedAt: 1 },
  { hash: "h2", bookId: "b2", title: "Two", format: "EPUB", uploadedAt: 1 },
];

function deps(): ShareDeps {
  return {
    checkSensitive: vi.fn((items: { bookId: string }[]) =>
      Promise.resolve({
        code: 0,
        data: items.map((item) => ({ bookId: item.bookId, complianceStatus: false })),
      }),
    ),
    listShelfBooks: () => Promise.resolve({ code: 0, data: books }),
    addBooksMetadata: vi.fn(() => Promise.resolve()),
    uploadFile: vi.fn(() => Promise.resolve()),
    library: () => books,
    updateBook: () => Promise.resolve(),
    patchOpenReader: () => undefined,
    createShare: vi.fn(() => Promise.resolve({ code: 0, data: { url: "javascript:alert(1)" } })),
    log: () => undefined,
    now: () => 1,
  };
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("defaultLocalCache", JSON.stringify({ noShareDutyTip: true }));
  closeShare();
});

// The panel's animations and QR drawing are scheduled work: unmounted here, none of it runs
// after the document is gone.
afterEach(() => cleanup());

describe("the share panel", () => {
  it("makes one link per opening under strict mode, and shows a URL that is not http(s) as text", async () => {
    const fake = deps();
    render(
      <StrictMode>
        <ThemeContextProvider>
          <App>
            <ShareHost deps={fake} />
          </App>
        </ThemeContextProvider>
      </StrictMode>,
    );
    act(() => openShare(books));
    const url = await screen.findByTestId("share-url");
    expect(url.textContent).toBe("javascript:alert(1)");
    expect(url.querySelector("a")).toBeNull();
    await waitFor(() => expect(screen.getByTestId("share-qr")).toBeTruthy());
    expect(fake.createShare).toHaveBeenCalledTimes(1);
    expect(fake.createShare).toHaveBeenCalledWith(["b1", "b2"]);
    expect(fake.uploadFile).not.toHaveBeenCalled();
  });
});
