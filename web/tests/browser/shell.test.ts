// Our own binary, driven through WebKitWebDriver: what the page finds in the real engine, the
// application scheme's policy, the main frame's navigation rule, the opener and the window icon.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { poll, run } from "../support/processes";
import { AppHome, ShellApp, windowOf } from "../support/shell";

describe("our binary", () => {
  let home: AppHome;
  let app: ShellApp;

  beforeAll(async () => {
    home = new AppHome();
    app = await ShellApp.launch(home);
  });
  afterAll(async () => {
    await app?.stop();
    home?.remove();
  });

  it("opens on the library layout and reports the interface ready", async () => {
    await poll(
      () => app.session.execute<boolean>('return !!document.querySelector(".desktop-frame-library")'),
      {
        what: "the library layout",
      },
    );
    expect(await app.session.execute("return location.pathname")).toBe("/library");
    expect(
      await app.session.execute('return document.documentElement.getAttribute("data-desktop-page")'),
    ).toBe("library");
    const ready = await home.waitForLog("app.ui.ready");
    expect(ready.source).toBe("native");
    // The page's own start-up lines arrive in batches; once its route is in, none of start-up
    // failed (without an account service, signing in as a guest fails, and may).
    await home.waitForLog("app.route.committed");
    const failures = [
      "app.startup.frontend_step_failed",
      "app.render.failed",
      "app.startup.error_screen_committed",
    ];
    expect(home.sessionLog().filter((entry) => failures.includes(entry.event))).toEqual([]);
  });

  it("shows our icon, in the sizes of its drawing, as the window icon", async () => {
    const window = await poll(() => windowOf(app.pid), { what: "the main window" });
    const icon = await run("xprop", ["-len", "1000000", "-id", window, "_NET_WM_ICON"]);
    const sizes = [...icon.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((match) => `${match[1]}x${match[2]}`);
    expect(sizes).toEqual(["32x32", "128x128", "256x256"]);
  });

  it("has the Web Crypto API", async () => {
    const uuid = await app.session.evaluate<string>("crypto.randomUUID()");
    expect(uuid).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const digest = await app.session.evaluate<string>(
      `crypto.subtle.digest("SHA-256", new TextEncoder().encode("abc")).then((bytes) =>
        Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join(""))`,
    );
    expect(digest).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const roundTrip = await app.session.evaluate<string>(
      `crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]).then(async (key) => {
        const iv = crypto.getRandomValues(new Uint8Array(12));
        const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, new TextEncoder().encode("quorvel"));
        return new TextDecoder().decode(await crypto.subtle.decrypt({ name: "AES-GCM", iv }, key, sealed));
      })`,
    );
    expect(roundTrip).toBe("quorvel");
  });

  it("grants the application the screen wake lock", async () => {
    const type = await app.session.evaluate<string>(
      'navigator.wakeLock.request("screen").then((lock) => lock.release().then(() => lock.type))',
    );
    expect(type).toBe("screen");
  });

  it("keeps the main frame on the application: blob: and data: documents are refused", async () => {
    const start = await app.session.url();
    await app.session.execute("window.__qvStillHere = true");
    for (const target of [
      'URL.createObjectURL(new Blob(["<p>book</p>"], { type: "text/html" }))',
      '"data:text/html,<p>book</p>"',
    ]) {
      await app.session.execute(`location.href = ${target}`);
      // A refused navigation leaves no trace to wait for: the page must stay for a while.
      const left = await poll(
        async () => {
          const here = await app.session
            .execute<boolean>("return window.__qvStillHere === true")
            .catch(() => false);
          return !here || (await app.session.url()) !== start ? "left" : undefined;
        },
        { timeoutMs: 1_000, intervalMs: 100, what: "the page to leave" },
      ).catch(() => "stayed");
      expect(left, target).toBe("stayed");
    }
  });

  // Measured on WebKitGTK 2.50.6: a blob: document inherits the page's policy, and with
  // "frame-ancestors 'self'" there it is not shown (the frame holds an empty opaque document);
  // naming the application's origin in frame-ancestors beside 'self' keeps it.
  it("loads a book's section document from a blob: address into a frame the page can reach", async () => {
    const framed = await app.session.evaluate<string>(`new Promise((resolve) => {
      const frame = document.createElement("iframe");
      frame.sandbox = "allow-same-origin allow-scripts";
      frame.onload = () => {
        resolve(frame.contentDocument ? frame.contentDocument.body.textContent : "no document");
        frame.remove();
      };
      frame.src = URL.createObjectURL(new Blob(["<p>section</p>"], { type: "text/html" }));
      document.body.append(frame);
    })`);
    expect(framed).toBe("section");
  });

  it("refuses inline and handler-attribute scripts under the application scheme's policy; inline styles work", async () => {
    const result = await app.session.evaluate<Record<string, unknown>>(`new Promise((resolve) => {
      const reports = [];
      document.addEventListener("securitypolicyviolation", (event) => reports.push(event.effectiveDirective));
      const box = document.createElement("div");
      box.innerHTML = '<img src="/missing.png" onerror="window.__qvOnerror = true"><p style="color: rgb(4, 5, 6)">x</p>';
      const script = document.createElement("script");
      script.textContent = "window.__qvInline = true";
      const styleElement = document.createElement("style");
      styleElement.textContent = "#qv-styled { color: rgb(1, 2, 3); }";
      box.id = "qv-styled";
      document.body.append(box, script, styleElement);
      const image = box.querySelector("img");
      const finish = () => setTimeout(() => resolve({
        inline: window.__qvInline === true,
        onerror: window.__qvOnerror === true,
        element: getComputedStyle(box).color,
        attribute: getComputedStyle(box.querySelector("p")).color,
        reports,
      }));
      image.addEventListener("error", finish, { once: true });
    })`);
    expect(result).toMatchObject({
      inline: false,
      onerror: false,
      element: "rgb(1, 2, 3)",
      attribute: "rgb(4, 5, 6)",
    });
    expect(result.reports).toEqual(expect.arrayContaining(["script-src-elem", "script-src-attr"]));
  });

  it("sends an outside link to the system browser and opens nothing but http and https", async () => {
    const outside = "https://outside.invalid/qv-link?from=test";
    await app.session.execute(
      `const link = document.createElement("a");
       link.id = "qv-outside-link"; link.href = arguments[0]; link.textContent = "outside";
       link.style.cssText = "position:fixed;left:300px;top:300px;z-index:99999;padding:8px;background:#fff";
       document.body.append(link);`,
      outside,
    );
    await app.session.click(await app.session.find("#qv-outside-link"));
    await poll(() => home.browserVisits().includes(outside), { what: "the stand-in browser to be called" });
    expect(await app.session.execute("return location.pathname")).toBe("/library");

    const open = (url: string) =>
      app.session.evaluate<string>(
        `window.__QUORVEL_NATIVE__.call("plugin:opener|open_url", JSON.stringify({ url: ${JSON.stringify(url)} }))
          .then(() => "opened", (error) => "refused " + JSON.stringify(error))`,
      );
    const direct = "https://outside.invalid/qv-opener";
    expect(await open(direct)).toBe("opened");
    await poll(() => home.browserVisits().includes(direct), {
      what: "the opener to call the stand-in browser",
    });
    for (const refused of ["mailto:someone@example.invalid", "file:///etc/passwd", "javascript:alert(1)"]) {
      expect(await open(refused), refused).toMatch(/^refused /);
    }
    // The opener has answered every call; the browser saw only the two web addresses.
    expect(home.browserVisits()).toEqual([outside, direct]);
  });
});
