// The paired upload page's code boxes: keys, typing and pastes, Enter in a box or anywhere on the
// page, the bind's visitor id, and the notices of a pairing refused and accepted.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PairedUploadApi } from "@/app/pairedUpload/api";
import { BOOK_UPLOAD, FONT_UPLOAD } from "@/app/pairedUpload/config";
import { PairedUploadPage } from "@/app/pairedUpload/PairedUploadPage";
import { eventBus, type GlobalMessage } from "@/services/eventBus";

const shown: GlobalMessage[] = [];
const listen = (event: CustomEvent<GlobalMessage>) => void shown.push(event.detail);
beforeEach(() => {
  shown.length = 0;
  localStorage.clear();
  eventBus.on("globalMessage", listen);
});
afterEach(() => {
  eventBus.off("globalMessage", listen);
  cleanup();
});

function fakeApi(bind: PairedUploadApi["bind"]): PairedUploadApi {
  const unused = () => Promise.reject(new Error("not used here"));
  return { bind: vi.fn(bind), init: unused, chunk: unused, commit: unused, cancel: unused };
}

const boxes = () => screen.getAllByRole("textbox") as HTMLInputElement[];
const code = () =>
  boxes()
    .map((box) => box.value || "_")
    .join("");
const focused = () => boxes().indexOf(document.activeElement as HTMLInputElement);

type Step = ["type", number, string] | ["key", number, string] | ["paste", number, string];
function play(steps: Step[]) {
  for (const [kind, index, text] of steps) {
    const box = boxes()[index]!;
    act(() => box.focus());
    if (kind === "type") fireEvent.change(box, { target: { value: text } });
    if (kind === "key") fireEvent.keyDown(box, { key: text });
    if (kind === "paste") fireEvent.paste(box, { clipboardData: { getData: () => text } });
  }
}

describe("the code boxes", () => {
  it("asks the browser for a one-time code in the first box only", () => {
    render(<PairedUploadPage config={BOOK_UPLOAD} api={fakeApi(() => new Promise(() => {}))} />);
    expect(boxes().map((box) => box.getAttribute("autocomplete"))).toEqual([
      "one-time-code",
      "off",
      "off",
      "off",
      "off",
      "off",
    ]);
    expect(document.title).toMatch(/^Quorvel AI/);
  });

  it.each<[string, Step[], string, number]>([
    [
      "typing moves on",
      [
        ["type", 0, "1"],
        ["type", 1, "2"],
        ["type", 2, "3"],
      ],
      "123___",
      3,
    ],
    [
      "only the last digit typed stays",
      [
        ["type", 0, "3"],
        ["type", 0, "37"],
      ],
      "7_____",
      1,
    ],
    ["letters are not taken", [["type", 0, "a"]], "______", 0],
    [
      "the last box keeps the focus",
      [
        ["paste", 0, "12345"],
        ["type", 5, "9"],
      ],
      "123459",
      5,
    ],
    [
      "Backspace clears the box and moves back",
      [
        ["paste", 0, "123"],
        ["key", 2, "Backspace"],
      ],
      "12____",
      1,
    ],
    [
      "Backspace in an empty box clears the one before",
      [
        ["paste", 0, "123"],
        ["key", 3, "Backspace"],
      ],
      "12____",
      2,
    ],
    [
      "Delete does the same",
      [
        ["paste", 0, "12"],
        ["key", 1, "Delete"],
      ],
      "1_____",
      0,
    ],
    ["Backspace in the first box stays there", [["key", 0, "Backspace"]], "______", 0],
    ["a paste fills from the current box", [["paste", 2, "98"]], "__98__", 4],
    ["a paste keeps its digits only and what fits", [["paste", 3, "1-2 3 4 5"]], "___123", 5],
    ["a paste without digits changes nothing", [["paste", 0, "code"]], "______", 0],
  ])("%s", (_name, steps, digits, focus) => {
    render(<PairedUploadPage config={BOOK_UPLOAD} api={fakeApi(() => new Promise(() => {}))} />);
    play(steps);
    expect(code()).toBe(digits);
    expect(focused()).toBe(focus);
  });

  it("binds once on Enter with a pasted code, with the visitor id; an incomplete code does not", async () => {
    localStorage.setItem("visitorUuid", "web-visitor-7");
    const api = fakeApi(() => new Promise(() => {}));
    render(<PairedUploadPage config={FONT_UPLOAD} api={api} />);
    play([
      ["paste", 0, "12345"],
      ["key", 4, "Enter"],
    ]);
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(api.bind).not.toHaveBeenCalled();
    play([
      ["paste", 0, "123456"],
      ["key", 5, "Enter"],
    ]);
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(api.bind).toHaveBeenCalledTimes(1);
    expect(api.bind).toHaveBeenCalledWith("123456", "web-visitor-7", "FONT");
  });

  it("binds on Enter anywhere on the page with a fresh visitor id, then offers the files", async () => {
    const api = fakeApi(async () => ({ sessionId: "s1", bindToken: "b1", sessionIdleTimeoutSeconds: 90 }));
    render(<PairedUploadPage config={BOOK_UPLOAD} api={api} />);
    play([["paste", 0, "654321"]]);
    await act(async () => {
      fireEvent.keyDown(document.body, { key: "Enter" });
    });
    const visitor = localStorage.getItem("visitorUuid");
    expect(visitor).toMatch(/^web-[0-9a-f-]{36}$/);
    expect(api.bind).toHaveBeenCalledWith("654321", visitor, undefined);
    expect(shown).toEqual([{ msgType: "success", content: "Connected · 2分钟 left", duration: 4 }]);
    expect(screen.getByText("Upload files to transfer")).toBeInTheDocument();
    expect(document.querySelector("input[type=file]")!.getAttribute("accept")).toBe(
      ".epub, .mobi, .azw, .azw3, .fb2, .cbz, .pdf, .txt, .docx, .md",
    );
  });

  it("shows a refusal by its reason and keeps the code for another try", async () => {
    const api = fakeApi(() => Promise.reject({ code: 260001, message: "x", data: { reason: "EXPIRED" } }));
    render(<PairedUploadPage config={BOOK_UPLOAD} api={api} />);
    play([["paste", 0, "111111"]]);
    await act(async () => {
      fireEvent.keyDown(boxes()[5]!, { key: "Enter" });
    });
    expect(shown).toEqual([
      { msgType: "error", content: "Code expired. Refresh in app and retry", duration: undefined },
    ]);
    expect(code()).toBe("111111");
  });
});
