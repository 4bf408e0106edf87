import { act, screen } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ROOT_MISSING, startApplication } from "@/frame/startup";
import { BROWSER_DEFAULT_REGION } from "@/services/serviceRegion";
import { getWebSocketTTSManager } from "@/tts";
import { captureLogs, setPath, settle } from "./support";

vi.mock("@/app/reader/page", () => {
  throw new Error("Failed to fetch dynamically imported module");
});

let root: Root | undefined;

async function start(resolveRegion = () => Promise.resolve({ ...BROWSER_DEFAULT_REGION })) {
  document.body.innerHTML = '<div id="root"></div>';
  root = await startApplication({ resolveRegion });
}

describe("start-up", () => {
  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    document.body.innerHTML = "";
  });

  it("renders the application, which goes from / straight to the library, with the brand applied", async () => {
    setPath("/");
    document.title = "Quorvel - Lifelike Text to Speech Reader (TTS)";
    const logs = captureLogs();
    await start();
    await settle(() => screen.queryByRole("heading", { name: "My Shelf" }) !== null);
    expect(window.location.pathname).toBe("/library");
    // The library layout names the page after the application, under the brand's name.
    expect(document.title).toBe(
      "Quorvel AI: All-in-One E-book Reader | Multi-device Sync, AI Text-to-Speech & AI Assistant",
    );
    expect(document.querySelector('link[rel="icon"]')?.getAttribute("href")).toBe("/favicon.ico");
    expect(document.querySelector('meta[name="apple-mobile-web-app-title"]')?.getAttribute("content")).toBe(
      "Quorvel AI",
    );
    expect(document.querySelectorAll('script[src="/iconfont/iconfont.js"]')).toHaveLength(1);
    expect(logs.events()).toEqual(
      expect.arrayContaining(["app.startup.frontend_started", "app.startup.frontend_step_completed"]),
    );
    // "/" itself is never rendered: the first route observed is the library.
    const observed = logs.of("app.route.observed").map((entry) => entry.metadata);
    expect(observed[0]).toEqual({ from: null, route: "/library" });
    expect(observed.map((entry) => entry.route)).not.toContain("/");
    expect(window.localStorage.getItem("visitorUuid")).toMatch(/^web-[0-9a-f-]{36}$/);
  });

  it("leaves a location that moved on while the start-up waited where it went", async () => {
    setPath("/index.html");
    let answer: (region: typeof BROWSER_DEFAULT_REGION) => void = () => undefined;
    document.body.innerHTML = '<div id="root"></div>';
    const started = startApplication({ resolveRegion: () => new Promise((resolve) => (answer = resolve)) });
    window.history.pushState(null, "", "/library/profiles");
    answer({ ...BROWSER_DEFAULT_REGION });
    root = await started;
    expect(window.location.pathname).toBe("/library/profiles");
  });

  it("hands the resolved region to the speech engine", async () => {
    const region = { ...BROWSER_DEFAULT_REGION, region: "CN" as const, ttsEndpoints: ["wss://a.test/x"] };
    await start(() => Promise.resolve(region));
    const manager = getWebSocketTTSManager();
    expect([manager.preferredRegion, manager.ttsEndpoints]).toEqual(["domestic", ["wss://a.test/x"]]);
  });

  it("shows the fatal-error screen when the region cannot be read, at the address it started from", async () => {
    setPath("/index.html");
    const logs = captureLogs();
    await start(() => Promise.reject(Object.assign(new Error("no region"), { code: "REGION_FAILED" })));
    await settle(() => screen.queryByRole("alert") !== null);
    expect(window.location.pathname).toBe("/index.html");
    expect(screen.getByRole("alert")).toHaveClass("fatal-error");
    expect(screen.getByText("Quorvel")).toHaveClass("eyebrow");
    expect(logs.of("app.region.initialize.failed")[0]?.level).toBe("error");
    expect(logs.of("app.startup.frontend_step_failed")[0]?.metadata.stage).toBe("region.resolve");
  });

  it("treats a share code that does not decode as no code", async () => {
    setPath("/s/%E0%A4%A");
    const logs = captureLogs();
    await start();
    await settle(() => document.querySelector(".share-page") !== null);
    expect(document.querySelector(".share-page")?.getAttribute("data-share-code")).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(logs.events()).not.toContain("app.render.failed");
  });

  it("replaces the application by the fatal-error screen when a page's module fails to load", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    setPath("/reader?ids=1");
    const logs = captureLogs();
    await start();
    await settle(() => screen.queryByRole("alert") !== null);
    expect(logs.of("app.startup.frontend_step_failed").map((entry) => entry.metadata.stage)).toEqual([
      "module:@/app/reader/page",
    ]);
    expect(logs.of("app.render.failed")[0]?.level).toBe("error");
    expect(logs.events()).toContain("app.startup.error_screen_committed");
  });

  it("stops when the root element is missing", async () => {
    document.body.innerHTML = "";
    captureLogs();
    await expect(startApplication()).rejects.toThrow(ROOT_MISSING);
  });
});
