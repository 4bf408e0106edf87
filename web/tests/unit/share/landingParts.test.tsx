import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LogConsole } from "@/app/share/LogConsole";
import { WechatOpenTag } from "@/app/share/ShareLanding";
import { captureLogs } from "@/app/share/logCapture";
import { loadWechatScript } from "@/app/share/wechat";
import { logger, setLogSink, type LogEntry } from "@/log";
import { currentLogSink } from "@/log/logger";

afterEach(() => {
  setLogSink(null);
  document.head.querySelectorAll("script").forEach((script) => script.remove());
});

describe("the hidden console's entries", () => {
  it("shows what the logger wrote, passes every entry on, and lets go of the sink", () => {
    const passed: LogEntry[] = [];
    const previous = (entry: LogEntry) => passed.push(entry);
    setLogSink(previous);
    const capture = captureLogs(2);
    logger.info("share.one", { n: 1 });
    render(<LogConsole capture={capture} onClose={() => undefined} />);
    act(() => {
      logger.warn("share.two");
      logger.error("share.three", { token: "secret-token-value" });
    });
    const lines = screen.getAllByRole("listitem").map((item) => item.textContent ?? "");
    expect(lines).toHaveLength(2);
    expect(lines[0]).toContain("warn share.two");
    expect(lines[1]).toContain("error share.three");
    expect(lines.join("\n")).not.toContain("secret-token-value");
    expect(passed.map((entry) => entry.event)).toEqual(["share.one", "share.two", "share.three"]);
    capture.stop();
    expect(currentLogSink()).toBe(previous);
  });
});

describe("WeChat", () => {
  it("falls back to the page's own action when the open tag reports a launch error", () => {
    const fallback = vi.fn();
    render(<WechatOpenTag label="Open" extinfo="shareId=s%261" onFallback={fallback} />);
    const tag = screen.getByTestId("share-wx-tag").querySelector("wx-open-launch-app")!;
    expect(tag.getAttribute("extinfo")).toBe("shareId=s%261");
    expect(tag.querySelector("script")?.textContent).toBe('<button class="share-wx-button">Open</button>');
    tag.dispatchEvent(new Event("error"));
    expect(fallback).toHaveBeenCalledTimes(1);
  });

  it.each<[string, string, boolean]>([
    ["an address that is not http or https", "javascript:alert(1)", false],
    ["the configured https address", "https://wechat-host.test/sdk.js", true],
    // The loaded script is kept for the page's life, so the refused address comes first.
  ])("loads its script only from %s", async (_, address, loads) => {
    const loading = loadWechatScript(address);
    const scripts = [...document.head.querySelectorAll("script")];
    if (!loads) {
      await expect(loading).rejects.toThrow("WeChat script address is not valid");
      expect(scripts).toHaveLength(0);
      return;
    }
    expect(scripts.map((script) => script.src)).toEqual([address]);
    (window as unknown as { wx: unknown }).wx = { config: vi.fn(), ready: vi.fn(), error: vi.fn() };
    scripts[0]!.dispatchEvent(new Event("load"));
    await expect(loading).resolves.toBeDefined();
    expect(loadWechatScript(address)).toBe(loading);
  });
});
