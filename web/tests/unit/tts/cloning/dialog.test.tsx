import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { App as AntdApp } from "antd";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLogSink } from "@/log";

const uploads: {
  file: Blob;
  signal: AbortSignal | undefined;
  resolve: (v: { remoteFileId: string }) => void;
  reject: (error: Error) => void;
}[] = [];
vi.mock("@/store/uploads", () => ({
  uploadFile: (file: Blob, _progress: unknown, _finish: unknown, signal?: AbortSignal) =>
    new Promise((resolve, reject) => uploads.push({ file, signal, resolve, reject })),
}));
vi.mock("@/tts/cloning/portraits", () => ({ UPLOADED_PORTRAIT: 7, defaultPortraits: async () => [] }));

const { CloneDialog } = await import("@/tts/cloning/CloneDialog");
const { ExternalFilesProvider, setImportPipeline } = await import("@/frame/ExternalFilesProvider");
const { installNativeFake } = await import("../../../support/nativeFake");
const { fakePlatform } = await import("./fakeRecorder");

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

beforeEach(() => setLogSink(() => undefined));
afterEach(() => {
  setLogSink(null);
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

  it("records until stopped after 10 s and uploads the recording; a failed upload records again; closing releases the microphone", async () => {
    const platform = fakePlatform(["audio/webm"]);
    const closed = vi.fn();
    render(
      <AntdApp>
        <CloneDialog onClose={closed} recorderDeps={platform.deps} />
      </AntdApp>,
    );
    const stop = () => document.querySelector<HTMLButtonElement>('[data-testid="clone-stop"]');
    fireEvent.click(document.querySelector('[data-testid="clone-record"]')!);
    await waitFor(() => expect(step()).toBe("recording"));
    act(() => platform.tick(9));
    expect(stop()!.disabled).toBe(true);
    act(() => platform.tick());
    expect(stop()!.disabled).toBe(false);
    fireEvent.click(stop()!);
    await waitFor(() => expect(uploads).toHaveLength(1));
    expect((uploads[0]!.file as File).name).toBe("recording-1234.webm");
    expect(platform.tracks[0]!.stop).toHaveBeenCalled();
    await act(async () => uploads[0]!.reject(new Error("upload failed")));
    await waitFor(() => expect(step()).toBe("recording"));

    platform.tracks[0]!.stop.mockClear();
    fireEvent.click(document.querySelector('[data-testid="clone-record"]')!);
    await waitFor(() => expect(stop()).not.toBeNull());
    fireEvent.click(document.querySelector(".quorvel-modal-close, .ant-modal-close")!);
    expect(closed).toHaveBeenCalled();
    expect(platform.tracks[0]!.stop).toHaveBeenCalled();
    act(() => platform.tick(20));
    expect(uploads).toHaveLength(1);
  });

  it("shows the platform's refusal and stays on the first step", async () => {
    const platform = fakePlatform([]);
    render(
      <AntdApp>
        <CloneDialog onClose={() => undefined} recorderDeps={platform.deps} />
      </AntdApp>,
    );
    fireEvent.click(document.querySelector('[data-testid="clone-record"]')!);
    await waitFor(() => expect(document.body.textContent).toContain("Recording failed, please try again."));
    expect(step()).toBe("selection");
  });

  it("takes a file dropped on the window on the first step as a chosen one, not as a book", async () => {
    const pending: { source: "drop"; files: { token: string; name: string }[] }[] = [];
    const released: string[][] = [];
    const read: string[] = [];
    const fake = installNativeFake({
      take_pending_open_files: () => pending.splice(0),
      read_external_file: (args: { token: string }) => (read.push(args.token), new Uint8Array(10)),
      release_external_files: (args: { tokens: string[] }) => (released.push(args.tokens), null),
    });
    const imported = vi.fn();
    setImportPipeline(imported);
    try {
      render(
        <AntdApp>
          <ExternalFilesProvider>
            <CloneDialog onClose={() => undefined} />
          </ExternalFilesProvider>
        </AntdApp>,
      );
      const drop = async (token: string, name: string) => {
        await waitFor(() => expect(fake.listenerCount("quorvel://external-files")).toBe(1));
        pending.push({ source: "drop", files: [{ token, name }] });
        act(() => fake.emit("quorvel://external-files"));
        await waitFor(() => expect(released.flat()).toContain(token));
      };
      await drop("t1", "voice.ogg");
      await waitFor(() => expect(document.body.textContent).toContain("mp3, m4a, wav"));
      expect(read).toEqual([]);
      expect(step()).toBe("selection");

      await drop("t2", "voice.wav");
      await waitFor(() => expect(step()).toBe("upload"));
      expect((uploads[0]!.file as File).name).toBe("voice.wav");
      expect(read).toEqual(["t2"]);

      // Once the first step is left, a drop is released untaken.
      await drop("t3", "other.wav");
      expect(read).toEqual(["t2"]);
      expect(uploads).toHaveLength(1);
      expect(imported).not.toHaveBeenCalled();
    } finally {
      setImportPipeline(null);
      fake.uninstall();
    }
  });

  it.each([
    ["zh_CN", "简体中文"],
    ["CN", "简体中文"],
    ["en", "English"],
    ["ja", "日本語"],
    ["pt-PT", "Português"],
  ])("shows an edited voice's language %s as %s", (lang, shown) => {
    render(
      <AntdApp>
        <CloneDialog
          voice={{ voiceId: 7, ttsId: "c7", title: "Mine", status: 1, lang }}
          onClose={() => undefined}
        />
      </AntdApp>,
    );
    expect(step()).toBe("success");
    expect(document.querySelector('[data-testid="clone-voice-language"]')?.textContent).toContain(shown);
  });
});
