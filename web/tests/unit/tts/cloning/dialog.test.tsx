import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { App as AntdApp } from "antd";
import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

const uploads: { signal: AbortSignal | undefined; resolve: (v: { remoteFileId: string }) => void }[] = [];
vi.mock("@/store/uploads", () => ({
  uploadFile: (_file: Blob, _progress: unknown, _finish: unknown, signal?: AbortSignal) =>
    new Promise((resolve) => uploads.push({ signal, resolve })),
}));
vi.mock("@/tts/cloning/portraits", () => ({ UPLOADED_PORTRAIT: 7, defaultPortraits: async () => [] }));

const { CloneDialog } = await import("@/tts/cloning/CloneDialog");

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

// jsdom has no matchMedia, which the step indicator's layout reads.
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

afterEach(() => {
  cleanup();
  uploads.length = 0;
});

const step = () => document.querySelector<HTMLElement>('[data-testid="clone-dialog"]')?.dataset.step;
const choose = (name: string, size: number) => {
  const input = document.querySelector<HTMLInputElement>('[data-testid="clone-file"]')!;
  const file = new File([new Uint8Array(size)], name);
  fireEvent.change(input, { target: { files: [file] } });
};

// Strict mode runs a mount's effects twice, as the development build does.
describe("the cloning dialog", () => {
  it("uploads a good file to the confirm step; closing mid-upload cancels it", async () => {
    const closed = vi.fn();
    const first = render(
      <StrictMode>
        <AntdApp>
          <CloneDialog onClose={closed} />
        </AntdApp>
      </StrictMode>,
    );
    choose("a.ogg", 10);
    expect(step()).toBe("selection");
    choose("a.wav", 10);
    await waitFor(() => expect(step()).toBe("upload"));
    expect(uploads[0]!.signal?.aborted).toBe(false);
    await act(async () => uploads[0]!.resolve({ remoteFileId: "f1" }));
    await waitFor(() => expect(step()).toBe("confirm"));
    first.unmount();

    render(
      <StrictMode>
        <AntdApp>
          <CloneDialog onClose={closed} />
        </AntdApp>
      </StrictMode>,
    );
    choose("b.wav", 10);
    await waitFor(() => expect(uploads).toHaveLength(2));
    fireEvent.click(document.querySelector(".quorvel-modal-close, .ant-modal-close")!);
    expect(closed).toHaveBeenCalled();
    expect(uploads[1]!.signal?.aborted).toBe(true);
  });
});
