import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { NoteInfo } from "@/reader/notes/editing";
import { NoteEditor } from "@/reader/notes/NoteEditor";

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const operations = () => ({
  createNote: vi.fn(async () => ({ code: 0, data: { noteId: "n1" } })),
  editNote: vi.fn(async () => ({ code: 0, data: {} })),
  combineNotes: vi.fn(async () => ({ code: 0, data: { noteId: "n2" } })),
  deleteNote: vi.fn(async () => ({ code: 0, data: {} })),
});

function open(info: NoteInfo, isGuest = false) {
  const onSuccess = vi.fn();
  const ops = operations();
  render(
    <App>
      <NoteEditor
        info={info}
        deps={{ isGuest, operations: ops }}
        onSuccess={onSuccess}
        onError={vi.fn()}
        onCancel={vi.fn()}
      />
    </App>,
  );
  return { onSuccess, ops, input: screen.getByTestId("note-editor-input") as HTMLTextAreaElement };
}

describe("note editor", () => {
  afterEach(cleanup);
  const info: NoteInfo = { text: "marked words", cfi: "c", bookId: "b" };

  it("starts empty and focused for a new note, saves only with text, and holds 2,000 characters", async () => {
    const { onSuccess, ops, input } = open(info);
    const save = screen.getByTestId("note-editor-save");
    expect(input.value).toBe("");
    expect(document.activeElement).toBe(input);
    expect(save).toBeDisabled();
    expect(input.maxLength).toBe(2000);
    fireEvent.change(input, { target: { value: "x".repeat(2000) } });
    expect(save).toBeEnabled();
    fireEvent.click(save);
    await waitFor(() =>
      expect(onSuccess).toHaveBeenCalledWith("add", { ...info, note: "x".repeat(2000), id: "n1" }),
    );
    expect(ops.createNote).toHaveBeenCalledOnce();
    expect(screen.queryByTestId("note-editor-delete")).toBeNull();
  });

  it.each([
    ["an existing note", { ...info, id: "m", note: "old" }, true],
    ["an existing highlight", { ...info, id: "m", note: null }, false],
    ["a new note", info, false],
  ])("the delete link for %s: %s", (_name, given, shown) => {
    open(given);
    expect(screen.queryByTestId("note-editor-delete") !== null).toBe(shown);
  });

  it("a guest's save reports at once without any call", async () => {
    const { onSuccess, ops, input } = open({ ...info, id: "m", note: "old" }, true);
    expect(input.value).toBe("old");
    fireEvent.change(input, { target: { value: "new" } });
    fireEvent.click(screen.getByTestId("note-editor-save"));
    await waitFor(() =>
      expect(onSuccess).toHaveBeenCalledWith("edit", expect.objectContaining({ note: "new" })),
    );
    for (const call of Object.values(ops)) expect(call).not.toHaveBeenCalled();
  });
});
