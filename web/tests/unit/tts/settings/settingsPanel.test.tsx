import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installReaderFacade } from "@/reader/facade";
import { eventBus } from "@/services";
import { localFacade } from "@/store/facade";
import { getLocalCacheItem, removeLocalCacheItem } from "@/frame/localCache";
import { BADGE_VIEWED_KEY, TtsSettingsPanel, TtsSettingsPopover } from "@/tts/settings/TtsSettingsPanel";
import { TTS_CONFIG_CHANGE } from "@/tts/settings/ttsConfigs";
import { memoryWorld } from "../../reader/memoryFacade";

// jsdom lays nothing out; the pop-over only needs the observer to exist.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

function mount(pulled: unknown[] = []) {
  const world = memoryWorld();
  installReaderFacade(world.facade);
  const saved = vi.spyOn(localFacade, "saveUserConfig").mockResolvedValue({ code: 0, data: {} });
  vi.spyOn(localFacade, "getUserConfig").mockResolvedValue({ code: 0, data: pulled as never });
  const changes: unknown[] = [];
  const listener = (detail: unknown) => void changes.push(detail);
  eventBus.on(TTS_CONFIG_CHANGE, listener);
  render(<TtsSettingsPanel bookKey="book" />);
  return { world, saved, changes, off: () => eventBus.off(TTS_CONFIG_CHANGE, listener) };
}

const ruleSwitch = (name: string) =>
  document.querySelector(`[data-rule="${name}"] [role="switch"]`) as HTMLElement;

describe("the read-aloud settings", () => {
  beforeEach(() => removeLocalCacheItem(BADGE_VIEWED_KEY));
  afterEach(() => {
    cleanup();
    installReaderFacade(null);
    vi.restoreAllMocks();
  });

  it("lists the five rules; a switch saves the rules, queues the push and tells the session", async () => {
    const t = mount();
    expect([...document.querySelectorAll("[data-rule]")].map((e) => e.textContent)).toEqual([
      expect.stringContaining("|ABC |123 |"),
      expect.stringContaining("site.com/..."),
      expect.stringContaining("(some text)"),
      expect.stringContaining("[some text]"),
      expect.stringContaining("{xyz123}"),
    ]);
    fireEvent.click(ruleSwitch("brackets"));
    await waitFor(() => expect(t.changes).toHaveLength(1));
    expect(t.saved).toHaveBeenCalledWith([
      { key: "ttsConfigs", value: { ssmlRulesName: ["brackets"], menuBarSubtitleEnabled: true } },
    ]);
    expect(t.world.settings.globalViewSettings).toMatchObject({
      ttsConfigs: { ssmlRulesName: ["brackets"] },
    });
    expect(ruleSwitch("brackets").getAttribute("aria-checked")).toBe("true");
    // The subtitle switch is only offered in the desktop shell.
    expect(screen.queryByText(/menu bar/i)).toBeNull();
    t.off();
  });

  it("takes over the pulled record on mount", async () => {
    const t = mount([{ key: "ttsConfigs", value: JSON.stringify({ ssmlRulesName: ["links", "braces"] }) }]);
    await waitFor(() => expect(ruleSwitch("links").getAttribute("aria-checked")).toBe("true"));
    expect(ruleSwitch("braces").getAttribute("aria-checked")).toBe("true");
    expect(ruleSwitch("tables").getAttribute("aria-checked")).toBe("false");
    expect(t.world.settings.globalViewSettings).toMatchObject({
      ttsConfigs: { ssmlRulesName: ["links", "braces"] },
    });
    t.off();
  });

  it("keeps a switch flipped while the pulled record was still being read", async () => {
    const t = mount();
    let answer: (value: never) => void = () => undefined;
    vi.mocked(localFacade.getUserConfig).mockReturnValue(new Promise((resolve) => (answer = resolve)));
    cleanup();
    render(<TtsSettingsPanel bookKey="book" />);
    fireEvent.click(ruleSwitch("brackets"));
    await waitFor(() => expect(t.changes).toHaveLength(1));
    await act(async () =>
      answer({ code: 0, data: [{ key: "ttsConfigs", value: { ssmlRulesName: ["links"] } }] } as never),
    );
    expect(ruleSwitch("brackets").getAttribute("aria-checked")).toBe("true");
    expect(ruleSwitch("links").getAttribute("aria-checked")).toBe("false");
    expect(t.world.settings.globalViewSettings).toMatchObject({
      ttsConfigs: { ssmlRulesName: ["brackets"] },
    });
    t.off();
  });

  it("marks the settings button for entitled users until the pop-over was opened once", async () => {
    const world = memoryWorld();
    installReaderFacade(world.facade);
    vi.spyOn(localFacade, "getUserConfig").mockResolvedValue({ code: 0, data: [] as never });
    const { container } = render(
      <TtsSettingsPopover bookKey="book" entitled>
        <button type="button">settings</button>
      </TtsSettingsPopover>,
    );
    const dot = () => container.querySelector('.ant-badge-dot:not([data-show="false"])');
    expect(dot()).not.toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "settings" })));
    await waitFor(() => expect(getLocalCacheItem(BADGE_VIEWED_KEY)).toBe(true));
    expect(dot()).toBeNull();
  });
});
