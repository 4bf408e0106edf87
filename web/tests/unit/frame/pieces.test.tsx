import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useEnv } from "@/frame/env";
import { iconSizeFor } from "@/frame/iconSize";
import { clearCommittedRoute, getCommittedRoute, setCommittedRoute } from "@/frame/navigation/committedRoute";
import { readStyleNonce } from "@/frame/styleNonce";
import { parseServiceRegion } from "@/services/serviceRegion";
import { installNativeFake } from "../../support/nativeFake";
import "./support";

function page(head: string): Document {
  return new DOMParser().parseFromString(`<html><head>${head}</head><body></body></html>`, "text/html");
}

describe("frame pieces", () => {
  it.each([
    ['<meta name="quorvel-style-nonce" content="abc123">', "abc123"],
    ['<meta name="quorvel-style-nonce" content="__QUORVEL_STYLE_NONCE__"><style nonce="s1"></style>', "s1"],
    ['<meta name="quorvel-style-nonce" content="__QUORVEL_STYLE_NONCE__">', undefined],
    ['<style></style><style nonce="s2"></style>', "s2"],
    ["", undefined],
  ])("the style nonce of %s is %s", (head, nonce) => {
    expect(readStyleNonce(page(head))).toBe(nonce);
  });

  it.each([
    [320, 25],
    [480, 25],
    [481, 23],
    [1024, 23],
    [1025, 20],
  ])("icons on a %i px viewport are %i px", (width, size) => {
    expect(iconSizeFor(width)).toBe(size);
  });

  it("clears the committed route only when it is still its own", () => {
    setCommittedRoute("/library");
    setCommittedRoute("/reader");
    clearCommittedRoute("/library");
    expect(getCommittedRoute()).toBe("/reader");
    clearCommittedRoute("/reader");
    expect(getCommittedRoute()).toBeNull();
  });

  it("refuses useEnv outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    function Probe() {
      useEnv();
      return null;
    }
    expect(() => render(<Probe />)).toThrow("useEnv must be used within EnvProvider");
  });

  it("reads the service region the shell gives", () => {
    expect(
      parseServiceRegion({
        environment: "production",
        region: "CN",
        base: "https://api.example.cn/",
        source: "preset",
        ttsEndpoints: ["wss://tts.example.cn/ws", 3],
      }),
    ).toEqual({
      environment: "production",
      region: "CN",
      base: "https://api.example.cn",
      source: "preset",
      ttsEndpoints: ["wss://tts.example.cn/ws"],
    });
    expect(() => parseServiceRegion({ region: "GLOBAL" })).toThrow();
  });

  it("asks the shell for the region once per page", async () => {
    vi.resetModules();
    const fake = installNativeFake({
      get_service_region: () => ({
        environment: "production",
        region: "GLOBAL",
        base: "https://a.example",
        source: "x",
        ttsEndpoints: [],
      }),
    });
    try {
      const { serviceRegion } = await import("@/services/serviceRegion");
      const [first, second] = await Promise.all([serviceRegion.getRegion(), serviceRegion.getRegion()]);
      expect(await serviceRegion.getRegion()).toBe(first);
      expect(second.base).toBe("https://a.example");
      expect(fake.callsOf("get_service_region")).toHaveLength(1);
    } finally {
      fake.uninstall();
    }
  });
});
