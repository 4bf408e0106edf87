// Closing our binary through its own window control and starting it again in the same folders:
// what the page stored is still there, and what it logged last is in the session log.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { poll } from "../support/processes";
import { AppHome, ShellApp } from "../support/shell";

describe("closing and starting again", () => {
  let home: AppHome;
  let app: ShellApp | undefined;

  async function launch(): Promise<ShellApp> {
    app = await ShellApp.launch(home);
    await poll(() => app?.session.execute<boolean>('return !!document.querySelector(".desktop-close")'), {
      what: "the window controls",
    });
    return app;
  }

  // Clicks the close control (the window's own exit road) and waits for the process to end.
  async function closeWindow(running: ShellApp, before = ""): Promise<void> {
    await running.session.execute(`${before}; document.querySelector(".desktop-close").click();`);
    await running.waitForExit();
    await running.stop();
    app = undefined;
  }

  beforeAll(() => {
    home = new AppHome();
  });
  afterAll(async () => {
    await app?.stop();
    home?.remove();
  });

  it("keeps IndexedDB and localStorage across a close and a restart", async () => {
    const first = await launch();
    await first.session.evaluate(`new Promise((resolve, reject) => {
      localStorage.setItem("qv-survives", "local value");
      const opening = indexedDB.open("qv-survival-test", 1);
      opening.onupgradeneeded = () => opening.result.createObjectStore("things");
      opening.onerror = () => reject(opening.error);
      opening.onsuccess = () => {
        const db = opening.result;
        const tx = db.transaction("things", "readwrite");
        tx.objectStore("things").put({ title: "stored book", bytes: new Uint8Array([1, 2, 3]) }, "book");
        tx.oncomplete = () => { db.close(); resolve(true); };
        tx.onerror = () => reject(tx.error);
      };
    })`);
    await closeWindow(first);

    const second = await launch();
    const found = await second.session.evaluate(`new Promise((resolve, reject) => {
      const opening = indexedDB.open("qv-survival-test", 1);
      opening.onerror = () => reject(opening.error);
      opening.onsuccess = () => {
        const request = opening.result.transaction("things").objectStore("things").get("book");
        request.onsuccess = () => resolve({
          local: localStorage.getItem("qv-survives"),
          title: request.result && request.result.title,
          bytes: request.result && Array.from(request.result.bytes),
        });
        request.onerror = () => reject(request.error);
      };
    })`);
    expect(found).toEqual({ local: "local value", title: "stored book", bytes: [1, 2, 3] });
    await closeWindow(second);
  });

  it("writes a line logged just before closing into the session log", async () => {
    const running = await launch();
    await home.waitForLog("app.ui.ready");
    const marker = `/library/notes?closing=${Date.now()}`;
    // An in-page link: its click is recorded at once, then the window is closed in the same task.
    await closeWindow(
      running,
      `const link = document.createElement("a");
       link.href = ${JSON.stringify(marker)};
       document.body.append(link);
       link.click()`,
    );
    const requested = home
      .sessionLog()
      .filter((entry) => entry.event === "app.route.navigation_requested")
      .map((entry) => entry.metadata as { to?: string });
    expect(requested).toContainEqual(expect.objectContaining({ to: "/library/notes" }));
  });
});
