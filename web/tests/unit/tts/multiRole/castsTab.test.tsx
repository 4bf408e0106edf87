import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { App as AntdApp } from "antd";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CastsTab, type CastsTabProps } from "@/tts/multiRole/CastsTab";
import type { VoicePlans } from "@/tts/multiRole/plans";
import { forgetMultiRoleBooks, openBookMultiRole } from "@/tts/multiRole/session";
import { UPLOAD_PERCENT_EVENT } from "@/tts/multiRole/source";
import {
  applyMultiRoleConfig,
  setMultiRoleBook,
  setMultiRoleEntitlement,
  useMultiRoleStore,
} from "@/tts/multiRole/store";
import { eventBus } from "@/services/eventBus";

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const HOSTILE = '<img src="x" onerror="window.__owned=1">';

const plans = (custom: number): VoicePlans => ({
  selected: { selectedType: "SMART", selectedId: "s" },
  smartPlan: { planId: "s", planName: "Smart", previewScripts: [{ text: "你好。", voiceEngine: "zh-a" }] },
  customPlans: Array.from({ length: custom }, (_, i) => ({
    planId: `p${i}`,
    planName: i ? `Cast ${i}` : HOSTILE,
  })),
});

const detail = {
  roleGroups: [
    { type: "MAIN", items: [{ characterId: "c1", name: HOSTILE, voiceAvatar: "javascript:alert(1)" }] },
  ],
};

let close = () => undefined as void;
async function mount(limit: number, custom: number, more: Partial<CastsTabProps> = {}) {
  applyMultiRoleConfig({ enabled: true, supportedLanguages: ["zh"], customPlanLimit: limit });
  setMultiRoleEntitlement(true);
  setMultiRoleBook({ isBookEligible: true });
  const api = {
    plans: async () => plans(custom),
    detail: vi.fn(async () => detail),
  };
  close = openBookMultiRole("b", {
    bookId: "b",
    stored: { status: { contentResourceId: "cr", sharedParseStatus: "SUCCESS" } },
    api,
    save: () => undefined,
  });
  render(
    <AntdApp>
      <CastsTab
        bookKey="b"
        bookLang="zh-CN"
        position={() => "epubcfi(/6/2)"}
        onCastChosen={() => undefined}
        {...more}
      />
    </AntdApp>,
  );
  await waitFor(() => expect(document.querySelectorAll('[data-testid="cast-row"]')).toHaveLength(custom + 1));
  return api;
}

beforeEach(() => forgetMultiRoleBooks());
afterEach(() => {
  cleanup();
  close();
});

describe("the casts tab", () => {
  it("refuses a third custom cast over a limit of 2 with the limit message", async () => {
    const api = await mount(2, 2);
    act(() => fireEvent.click(document.querySelector('[data-testid="cast-create"]')!));
    await waitFor(() => expect(document.body.textContent).toContain("Create up to 2 Custom Voice Castings"));
    expect(document.querySelector('[data-testid="cast-editor"]')).toBeNull();
    expect(api.detail).not.toHaveBeenCalled();
  });

  it("opens the editor below the limit; names stay text and unsafe avatars are not shown", async () => {
    const api = await mount(3, 2);
    act(() => fireEvent.click(document.querySelector('[data-testid="cast-create"]')!));
    await waitFor(() =>
      expect(document.querySelector('[data-testid="cast-editor"]')?.getAttribute("data-ready")).toBe("true"),
    );
    expect(api.detail).toHaveBeenCalledWith("cr", "ROLES", "ROLES");
    expect(document.querySelector('[data-testid="cast-character-name"]')?.textContent).toBe(HOSTILE);
    expect(document.querySelector('[data-testid="cast-row"][data-plan="CUSTOM:p0"]')?.textContent).toContain(
      HOSTILE,
    );
    expect(document.querySelector('img[src="x"]')).toBeNull();
    expect(document.querySelector('img[src^="javascript"]')).toBeNull();
    expect((window as { __owned?: number }).__owned).toBeUndefined();
  });

  it("previews a cast with a preview line (and only such a cast) without choosing it, its progress shown", async () => {
    const onPreview = vi.fn();
    const onCastChosen = vi.fn();
    await mount(0, 1, { onPreview, onCastChosen, previewShare: 0.25 });
    expect(document.querySelectorAll('[data-testid="cast-preview-play"]')).toHaveLength(1);
    act(() =>
      fireEvent.click(document.querySelector('[data-plan="SMART:s"] [data-testid="cast-preview-play"]')!),
    );
    expect(onPreview).toHaveBeenCalledWith({
      ssml: '<speak><voice name="zh-a">你好。</voice></speak>',
      voice: "zh-a",
      voiceType: undefined,
      lang: "zh-CN",
    });
    expect(onCastChosen).not.toHaveBeenCalled();
    expect(document.querySelector('[data-testid="cast-preview"]')?.getAttribute("data-share")).toBe("0.25");
  });

  it("shows the upload's per cents while the book's file goes to the service before its analysis", async () => {
    applyMultiRoleConfig({ enabled: true, supportedLanguages: ["zh"] });
    setMultiRoleEntitlement(true);
    setMultiRoleBook({ isBookEligible: true });
    let finish = () => undefined as void;
    const enable = vi.fn(async () => ({ contentResourceId: "cr", sharedParseStatus: "FAILED" }));
    close = openBookMultiRole("b", {
      bookId: "b",
      stored: {},
      api: { status: async () => null, enable },
      save: () => undefined,
      ensureSource: async () => {
        await eventBus.dispatch(UPLOAD_PERCENT_EVENT, { bookKey: "other", percent: 99 });
        await eventBus.dispatch(UPLOAD_PERCENT_EVENT, { bookKey: "b", percent: 40 });
        await new Promise<void>((resolve) => (finish = resolve));
        return "b";
      },
    });
    render(
      <AntdApp>
        <CastsTab
          bookKey="b"
          bookLang="zh-CN"
          position={() => "epubcfi(/6/2)"}
          onCastChosen={() => undefined}
        />
      </AntdApp>,
    );
    await waitFor(() => expect(useMultiRoleStore.getState().statusLoading).toBe(false));
    await waitFor(() => expect(document.querySelector('[data-testid="cast-enable"]')).not.toBeNull());
    act(() => fireEvent.click(document.querySelector('[data-testid="cast-enable"]')!));
    await waitFor(() =>
      expect(document.querySelector('[data-testid="cast-upload"]')?.getAttribute("data-percent")).toBe("40"),
    );
    expect(enable).not.toHaveBeenCalled();
    act(() => finish());
    await waitFor(() => expect(enable).toHaveBeenCalled());
    await waitFor(() => expect(document.querySelector('[data-testid="cast-upload"]')).toBeNull());
  });
});
