import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RoutedPage } from "@/frame/navigation/RoutedPage";
import { dispatchRouteLoading, navigate } from "@/frame/navigation/navigate";
import { RouteLoadingOverlay } from "@/frame/RouteLoadingOverlay";
import { captureLogs, setPath, settle } from "./support";

vi.mock("@/app/library/page", () => import("./libraryStub"));
vi.mock("@/app/library/layout", () => import("./libraryStub"));

// The reader page's module arrives only when a test lets it.
const readerModule = vi.hoisted(() => {
  let release: () => void = () => {};
  const gate = new Promise<void>((resolve) => {
    release = resolve;
  });
  return { gate, release: () => release() };
});
vi.mock("@/app/reader/page", async () => {
  await readerModule.gate;
  return { default: () => <h1>reader page</h1> };
});

// The contact page never arrives: a navigation to it stays pending.
vi.mock("@/app/contactus/page", () => new Promise(() => {}));

const overlay = () => screen.queryByRole("status");

async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function clickLink(href: string): void {
  const anchor = document.createElement("a");
  anchor.href = href;
  document.body.appendChild(anchor);
  // Stop the default action (jsdom cannot follow links); the capturing listener has run by then.
  anchor.addEventListener("click", (event) => event.preventDefault());
  anchor.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
  anchor.remove();
}

describe("route-loading overlay", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    captureLogs();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("shows after 1 s and hides after 15 s at the latest", async () => {
    setPath("/library");
    render(<RouteLoadingOverlay />);
    act(() => dispatchRouteLoading("/reader?ids=1"));
    await advance(999);
    expect(overlay()).toBeNull();
    await advance(1);
    expect(overlay()).toHaveTextContent("Loading...");
    await advance(13_999);
    expect(overlay()).not.toBeNull();
    await advance(1);
    expect(overlay()).toBeNull();
  });

  it.each([
    ["a change of path", () => window.history.pushState(null, "", "/reader")],
    ["popstate", () => window.dispatchEvent(new PopStateEvent("popstate"))],
  ])("goes away on %s", async (_name, change) => {
    setPath("/library");
    render(<RouteLoadingOverlay />);
    act(() => dispatchRouteLoading("/reader"));
    await advance(1_000);
    expect(overlay()).not.toBeNull();
    act(() => {
      change();
      window.dispatchEvent(new Event("quorvel:navigation"));
    });
    await advance(0);
    expect(overlay()).toBeNull();
  });

  it.each([
    ["between two library pages", "/library", "/library/notes"],
    ["to the current path and query", "/reader?ids=1", "/reader?ids=1"],
  ])("is never announced %s", async (_name, from, to) => {
    setPath(from);
    render(<RouteLoadingOverlay />);
    act(() => clickLink(to));
    act(() => dispatchRouteLoading(to));
    await advance(1_500);
    expect(overlay()).toBeNull();
  });

  it("shows for a navigation whose page takes longer than 1 s to commit, until it commits", async () => {
    setPath("/library");
    render(
      <>
        <RoutedPage />
        <RouteLoadingOverlay />
      </>,
    );
    await settle(() => screen.queryByRole("heading", { name: "My Shelf" }) !== null);
    act(() => {
      clickLink("/reader?ids=1");
      navigate("/reader?ids=1");
    });
    await advance(1_000);
    expect(overlay()).not.toBeNull();
    // The library page stays on screen while the next page loads.
    expect(screen.getByRole("heading", { name: "My Shelf" })).toBeInTheDocument();
    readerModule.release();
    await settle(() => screen.queryByRole("heading", { name: "reader page" }) !== null);
    expect(overlay()).toBeNull();
  });

  it("goes away when a pending navigation is followed by one back to the page on screen", async () => {
    setPath("/library");
    render(
      <>
        <RoutedPage />
        <RouteLoadingOverlay />
      </>,
    );
    await settle(() => screen.queryByRole("heading", { name: "My Shelf" }) !== null);
    act(() => {
      dispatchRouteLoading("/contactus");
      navigate("/contactus");
    });
    await advance(500);
    act(() => {
      dispatchRouteLoading("/library");
      navigate("/library");
    });
    await advance(2_000);
    expect(overlay()).toBeNull();
    expect(screen.getByRole("heading", { name: "My Shelf" })).toBeInTheDocument();
  });
});
