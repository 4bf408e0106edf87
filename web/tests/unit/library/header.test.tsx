import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { App } from "antd";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  LibraryHeader,
  PICKER_ACCEPT,
  WEB_LIBRARY_URL,
  type LibraryHeaderProps,
} from "@/app/library/components/LibraryHeader";
import { installNativeFake, type NativeFake } from "../../support/nativeFake";

// jsdom has no layout; the component library's menus still observe sizes.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

function mount(props: Partial<LibraryHeaderProps> = {}) {
  const handlers = {
    onFiles: vi.fn(),
    onText: vi.fn(),
    onGroup: vi.fn(),
    onFindBooks: vi.fn(),
    onSelect: vi.fn(),
  };
  render(
    <App>
      <LibraryHeader domestic={false} signedIn groupSelected={false} {...handlers} {...props} />
    </App>,
  );
  return handlers;
}

async function openAddMenu(): Promise<string[]> {
  fireEvent.click(screen.getByRole("button", { name: /Add/ }));
  const items = await screen.findAllByRole("menuitem");
  return items.map((item) => item.textContent ?? "");
}

let fake: NativeFake | undefined;
afterEach(() => {
  cleanup();
  fake?.uninstall();
  fake = undefined;
});

describe("library header", () => {
  it.each<[string, Partial<LibraryHeaderProps>, string[]]>([
    ["signed in, abroad", {}, ["Import Files", "Text", "Create Category", "Google Drive"]],
    ["a guest", { signedIn: false }, ["Import Files", "Text", "Create Category"]],
    ["in the domestic region", { domestic: true }, ["Import Files", "Text", "Create Category"]],
    ["inside a category", { groupSelected: true }, ["Import Files", "Text", "Google Drive"]],
  ])("the add menu %s", async (_case, props, expected) => {
    mount(props);
    expect(await openAddMenu()).toEqual(expected);
  });

  it("offers the supported extensions to the picker", () => {
    mount();
    const input = screen.getByTestId("library-file-input");
    expect(input.getAttribute("accept")).toBe(PICKER_ACCEPT);
    expect(PICKER_ACCEPT).toBe(".epub, .mobi, .azw, .azw3, .fb2, .cbz, .pdf, .txt, .docx, .md");
  });

  it.each<[string, boolean, number, boolean]>([
    ["opens the web library through the shell's opener after the confirmation", true, 1, false],
    ["cancelled: opens nothing", false, 0, false],
    ["a refused opener shows the failure", true, 1, true],
  ])("Google Drive %s", async (_case, confirm, opened, refuse) => {
    fake = installNativeFake({
      "plugin:opener|open_url": () => {
        if (refuse) throw { code: "OPEN_FAILED", message: "no browser", retryable: false };
        return null;
      },
    });
    mount();
    await openAddMenu();
    fireEvent.click(screen.getByText("Google Drive"));
    const button = await screen.findByRole("button", { name: confirm ? "Open web version" : "Cancel" });
    fireEvent.click(button);
    // The confirmation has closed (jsdom never ends its leaving animation).
    await vi.waitFor(() =>
      expect(document.querySelector(".ant-modal-confirm.ant-zoom-leave")).not.toBeNull(),
    );
    await vi.waitFor(() => expect(fake!.callsOf("plugin:opener|open_url")).toHaveLength(opened));
    if (opened) expect(fake.callsOf("plugin:opener|open_url")[0]?.args).toEqual({ url: WEB_LIBRARY_URL });
    if (refuse) expect(await screen.findByText("Action failed, please try again")).toBeInTheDocument();
  });

  it("the web library defaults to this computer", () => {
    expect(new URL(WEB_LIBRARY_URL).hostname).toBe("localhost");
  });
});
