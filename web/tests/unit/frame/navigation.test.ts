import { afterEach, describe, expect, it, vi } from "vitest";
import { installLinkInterception } from "@/frame/navigation/linkInterception";
import { NAVIGATION_EVENT, navigate, router } from "@/frame/navigation/navigate";
import { isInsideTarget } from "@/frame/navigation/targets";
import { installNativeFake } from "../../support/nativeFake";
import { captureLogs, setPath } from "./support";

const app = { href: "quorvel-app://localhost/library", protocol: "quorvel-app:", host: "localhost" };
const dev = { href: "http://127.0.0.1:1420/library", protocol: "http:", host: "127.0.0.1:1420" };

describe("inside and outside targets", () => {
  it.each([
    [app, "/reader?ids=1", true],
    [app, "quorvel-app://localhost/auth", true],
    [app, "#top", true],
    [app, "quorvel-app://other/auth", false],
    [app, "https://localhost/library", false],
    [app, "quorvel-app://user:pw@localhost/library", false],
    [app, "mailto:someone@example.com", false],
    [app, "javascript:alert(1)", false],
    [app, "blob:quorvel-app://localhost/1234", false],
    [dev, "/library/notes", true],
    [dev, "http://127.0.0.1:1420/reader", true],
    [dev, "http://127.0.0.1:1421/reader", false],
    [dev, "https://127.0.0.1:1420/reader", false],
    [dev, "https://example.com/", false],
    [dev, "//example.com/x", false],
    [dev, "http://user@127.0.0.1:1420/", false],
  ])("from %o, %s is inside: %s", (base, target, inside) => {
    expect(isInsideTarget(target, base)).toBe(inside);
  });
});

describe("navigation", () => {
  let uninstall: (() => void) | undefined;
  afterEach(() => {
    uninstall?.();
    uninstall = undefined;
    document.body.innerHTML = "";
  });

  // Whether the page took the click, seen after the document's listeners; the browser's own
  // following of the link (which jsdom cannot do) is then stopped.
  function click(html: string, init: MouseEventInit = {}): { defaultPrevented: boolean } {
    document.body.innerHTML = html;
    const target = document.querySelector("[data-click]") as Element;
    let taken = false;
    const seen = (event: Event) => {
      taken = event.defaultPrevented;
      event.preventDefault();
    };
    window.addEventListener("click", seen);
    target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
    window.removeEventListener("click", seen);
    return { defaultPrevented: taken };
  }

  it("pushes an inside target, records the request and announces it", () => {
    setPath("/library");
    const logs = captureLogs();
    const announced = vi.fn();
    window.addEventListener(NAVIGATION_EVENT, announced);
    navigate("/reader?ids=1#p2");
    window.removeEventListener(NAVIGATION_EVENT, announced);
    expect(window.location.pathname + window.location.search + window.location.hash).toBe("/reader?ids=1#p2");
    expect(announced).toHaveBeenCalledTimes(1);
    expect(logs.of("app.route.navigation_requested")[0]?.metadata).toEqual({
      from: "/library",
      to: "/reader",
      replace: false,
    });
    const length = window.history.length;
    router.replace("/library/notes");
    expect(window.history.length).toBe(length);
    expect(window.location.pathname).toBe("/library/notes");
  });

  it("intercepts a plain click on a link to the reader page with a query", () => {
    setPath("/library");
    const logs = captureLogs();
    uninstall = installLinkInterception();
    const event = click('<a href="/reader?ids=abc"><span data-click>open</span></a>');
    expect(event.defaultPrevented).toBe(true);
    expect(window.location.pathname + window.location.search).toBe("/reader?ids=abc");
    expect(logs.events()).toContain("app.route.navigation_requested");
  });

  it.each([
    ["another host", '<a data-click href="https://example.com/x">x</a>', {}],
    ["Ctrl held", '<a data-click href="/reader">x</a>', { ctrlKey: true }],
    ["Meta held", '<a data-click href="/reader">x</a>', { metaKey: true }],
    ["Shift held", '<a data-click href="/reader">x</a>', { shiftKey: true }],
    ["Alt held", '<a data-click href="/reader">x</a>', { altKey: true }],
    ["a middle click", '<a data-click href="/reader">x</a>', { button: 1 }],
    ["target _blank", '<a data-click target="_blank" href="/reader">x</a>', {}],
    ["a download", '<a data-click download href="/reader">x</a>', {}],
    ["a mailto link", '<a data-click href="mailto:a@example.com">x</a>', {}],
  ])("leaves a click with %s to the browser", (_name, html, init) => {
    setPath("/library");
    uninstall = installLinkInterception();
    const event = click(html, init);
    expect(event.defaultPrevented).toBe(false);
    expect(window.location.pathname).toBe("/library");
  });

  it("leaves a click that a handler already took", () => {
    setPath("/library");
    uninstall = installLinkInterception();
    document.body.innerHTML = '<a data-click href="/reader">x</a>';
    const anchor = document.querySelector("a") as HTMLAnchorElement;
    const logs = captureLogs();
    anchor.addEventListener("click", (event) => event.preventDefault());
    anchor.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
    expect(window.location.pathname).toBe("/library");
    expect(logs.events()).not.toContain("app.route.navigation_requested");
  });

  it("sends an outside target to the system browser in the shell", async () => {
    setPath("/library");
    const fake = installNativeFake({ "plugin:opener|open_url": () => null });
    try {
      navigate("https://example.com/help?x=1");
      await vi.waitFor(() => expect(fake.callsOf("plugin:opener|open_url")).toHaveLength(1));
      expect(fake.callsOf("plugin:opener|open_url")[0]?.args).toEqual({
        url: "https://example.com/help?x=1",
      });
      expect(window.location.pathname).toBe("/library");
    } finally {
      fake.uninstall();
    }
  });
});
