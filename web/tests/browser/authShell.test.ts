// The sign-in pages in our binary under Xvfb: the service launcher against the account-service
// stand-in, with the home's stand-in browser for https links. A guest's account page offers the
// sign-in; the sign-in page starts it by itself; the page's focus and blur follow the GTK window,
// so coming back from the browser turns the disabled cancel into a new start. The browser's
// callback reaches the application through the launcher's deep-link pipe (a second launch cannot
// reach an instance driven by WebDriver); the account is shown, a new nickname, a cropped avatar
// and a linked e-mail reach the service, its session ends there, the logout clears its data and a
// second sign-in lands where its redirect says.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { Group, poll, run } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  shelfLoaded,
  type LaunchedShell,
} from "../support/serviceShell";
import { windowOf } from "../support/shell";
import { createSyncService } from "../support/syncService";
import { WindowManager } from "../support/windowManager";

// A PNG of one colour (8-bit RGB), written without any image library.
function plainPng(width: number, height: number): Buffer {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes: Buffer) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = table[(c ^ byte) & 0xff]! ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 3, 0x5a);
  row[0] = 0;
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", pixels),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const texts = {
  prompt: "Log in to manage your account",
  signIn: "Sign up / Log in",
  waiting: "Complete login and approve this PC in your browser.",
};

describe.skipIf(!existsSync(launcherBinary))("sign-in pages in our binary", () => {
  let manager: WindowManager;
  let service: AccountService;
  let shell: LaunchedShell;

  beforeAll(async () => {
    manager = await WindowManager.start();
    service = await AccountService.start({
      guestSigningKey: GUEST_SIGNING_KEY,
      user: { nickname: "<img src=x onerror=alert(1)>" },
    });
    service.mount(createSyncService().handle);
    shell = await launchServiceShell(service);
    await shelfLoaded(shell);
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
    await service?.stop();
    await manager?.stop();
  });

  const bodyText = () => shell.session.execute<string>("return document.body.innerText");
  const button = (label: string) =>
    shell.session.execute<{ disabled: boolean } | null>(
      `const found = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === ${JSON.stringify(label)});
       return found ? { disabled: found.disabled } : null;`,
    );

  it("a guest's account page leads to a sign-in that starts by itself and offers a new start after a return", async () => {
    await shell.session.execute(
      'history.pushState(null, "", "/library/profiles"); window.dispatchEvent(new Event("quorvel:navigation"));',
    );
    await poll(async () => (await bodyText()).includes(texts.prompt), {
      what: "the sign-in prompt",
      timeoutMs: 30_000,
    });
    const page = await bodyText();
    for (const row of ["Appearance", "Language", "Software Update"]) expect(page).toContain(row);
    expect(page).not.toContain("Nickname");

    await shell.session.execute(
      `[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === ${JSON.stringify(texts.signIn)}).click();`,
    );
    await poll(async () => (await shell.session.execute<string>("return location.pathname")) === "/auth", {
      what: "the sign-in page",
    });
    const visits = await poll(() => shell.home.browserVisits().length > 0 && shell.home.browserVisits(), {
      what: "the system browser to be opened",
      timeoutMs: 30_000,
    });
    expect(visits).toHaveLength(1);
    expect(visits[0]?.startsWith("https://")).toBe(true);
    await poll(async () => (await bodyText()).includes(texts.waiting), { what: "the waiting text" });
    expect(await button("Cancel")).toEqual({ disabled: true });

    // Another window takes the focus, then ours gets it back: real X focus changes.
    const own = await poll(() => windowOf(shell.pid), { what: "the application's window" });
    const other = new Group("xmessage", ["-title", "qv-focus-thief", "focus"], { env: process.env });
    try {
      const thief = await poll(
        async () =>
          (await run("xdotool", ["search", "--name", "^qv-focus-thief$"]).catch(() => "")).trim() ||
          undefined,
        { what: "the other window" },
      );
      await run("xdotool", ["windowactivate", "--sync", thief.split("\n")[0] as string]);
      await run("xdotool", ["windowactivate", "--sync", own]);
      await poll(async () => (await button("Open browser"))?.disabled === false, {
        what: "a new start to be offered",
      });
    } finally {
      await other.stop();
    }
    expect(shell.home.browserVisits()).toHaveLength(1);
  });

  const clickButton = async (label: string) => {
    await poll(async () => (await button(label))?.disabled === false, { what: `the "${label}" button` });
    await shell.session.execute(
      `[...document.querySelectorAll("button")].filter((b) => b.textContent.trim() === ${JSON.stringify(label)}).at(-1).click();`,
    );
  };
  const typeInto = async (css: string, text: string) =>
    shell.session.sendKeys(await poll(() => shell.session.find(css), { what: css }), text);
  const location = () => shell.session.execute<string>("return location.pathname + location.search");
  const go = (path: string) =>
    shell.session.execute(
      `history.pushState(null, "", ${JSON.stringify(path)}); window.dispatchEvent(new Event("quorvel:navigation"));`,
    );
  const nativeState = async () =>
    JSON.parse(
      await shell.session.evaluate<string>('window.__QUORVEL_NATIVE__.call("get_auth_state", "{}")'),
    ) as { status: string; profile: unknown; accountId: string | null };
  // A record in a database's checkpoints; creates the database when it is missing.
  const mark = (database: string) =>
    shell.session.evaluate(`new Promise((resolve, reject) => {
      const open = indexedDB.open(${JSON.stringify(database)});
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const db = open.result;
        const tx = db.transaction("checkpoints", "readwrite");
        tx.objectStore("checkpoints").put({ id: "test-marker" });
        tx.oncomplete = () => { db.close(); resolve(true); };
        tx.onerror = () => reject(tx.error);
      };
    })`);
  const databases = () =>
    shell.session.evaluate<string[]>("indexedDB.databases().then((all) => all.map((db) => db.name))");
  const hasMark = (database: string) =>
    shell.session.evaluate<boolean>(`new Promise((resolve) => {
      const open = indexedDB.open(${JSON.stringify(database)});
      open.onerror = () => resolve(false);
      open.onsuccess = () => {
        const db = open.result;
        if (!db.objectStoreNames.contains("checkpoints")) { db.close(); return resolve(false); }
        const request = db.transaction("checkpoints").objectStore("checkpoints").get("test-marker");
        request.onsuccess = () => { db.close(); resolve(request.result !== undefined); };
        request.onerror = () => { db.close(); resolve(false); };
      };
    })`);

  it("the callback signs the account in; when its session ends the logout leaves a guest", async () => {
    const [visit] = shell.home.browserVisits();
    shell.openLink(service.approve(visit as string));
    await poll(async () => (await location()) === "/library", {
      what: "the library after the callback",
      timeoutMs: 30_000,
    });
    const signedIn = await nativeState();
    expect(signedIn).toMatchObject({ status: "authenticated", accountId: service.accountId });

    await go("/library/profiles");
    await poll(async () => (await bodyText()).includes("<img src=x onerror=alert(1)>"), {
      what: "the account's nickname, as text",
      timeoutMs: 30_000,
    });
    expect(await shell.session.execute<number>('return document.querySelectorAll("img[src=x]").length')).toBe(
      0,
    );
    expect(await bodyText()).not.toContain(texts.prompt);

    // A new nickname.
    await poll(
      () =>
        shell.session.execute<boolean>(
          'const name = document.querySelector(".profile-nickname"); if (!name) return false; name.closest("[role=button]").click(); return true;',
        ),
      { what: "the nickname row" },
    );
    const nicknameInput = await poll(() => shell.session.find("[role=dialog] input"), {
      what: "the nickname field",
    });
    await shell.session.execute('document.querySelector("[role=dialog] input").select();');
    await shell.session.sendKeys(nicknameInput, "Second reader");
    await clickButton("Save");
    await poll(() => service.user.nickname === "Second reader", { what: "the new nickname at the service" });

    // A 4,000 × 3,000 picture, cropped in the page.
    const picture = join(shell.home.root, "big.png");
    writeFileSync(picture, plainPng(4000, 3000));
    await shell.session.sendKeys(await shell.session.find('input[type="file"]'), picture);
    await poll(async () => (await button("Confirm"))?.disabled === false, {
      what: "the crop dialog",
      timeoutMs: 30_000,
    });
    await clickButton("Confirm");
    const avatar = await poll(() => service.avatars[0], {
      what: "the avatar at the service",
      timeoutMs: 60_000,
    });
    expect(avatar).toMatchObject({ type: "image/png", width: 512, height: 512 });

    // Linking an e-mail: the code the service sent; only hashes of the password reach it.
    const password = "Reader2026!x";
    await clickButton("Not linked");
    await typeInto('[role=dialog] input[placeholder="Email"]', "reader@example.com");
    await clickButton("Continue");
    await typeInto('[role=dialog] input[type="password"]', password);
    await clickButton("Continue");
    const code = await poll(() => service.codeSentTo("reader@example.com"), { what: "the code's mail" });
    await typeInto('[role=dialog] input[maxlength="6"]', code);
    await clickButton("Done");
    await poll(() => service.user.email === "reader@example.com", {
      what: "the linked e-mail at the service",
    });
    await poll(
      async () =>
        (await shell.session.execute<string | null>(
          'return document.querySelector(".profile-email")?.textContent ?? null',
        )) === "reader@example.com",
      { what: "the linked e-mail on the page", timeoutMs: 30_000 },
    );
    expect(service.passwordsSeen.length).toBeGreaterThan(0);
    for (const seen of service.passwordsSeen) expect(seen).toMatch(/^[0-9a-f]{64}$/);
    const bodies = service.requests.map((request) => request.body).join("\n");
    expect(bodies.includes(password)).toBe(false);

    // The account's database exists once the page works under it; the test marks both.
    await poll(async () => (await databases()).includes(service.accountId), {
      what: "the account's database",
    });
    await mark(service.accountId);
    await mark("AppFileSystem");

    // The next service call (the user information at the page's next start) finds the session
    // ended.
    service.endSession();
    await shell.session.execute("location.reload()");
    await poll(async () => (await location()) === "/library?sessionExpired=1", {
      what: "the library after the session expired",
      timeoutMs: 60_000,
    });
    // The cleaning screen showed on the way (its commit is in the session log).
    await poll(
      () =>
        shell.home
          .sessionLog()
          .some(
            (entry) =>
              entry.event === "app.startup.error_screen_committed" &&
              (entry.metadata as { screen?: string } | undefined)?.screen === "auth-cleaning",
          ) || undefined,
      { what: "the cleaning screen", timeoutMs: 30_000 },
    );
    await poll(async () => (await nativeState()).status !== "reauthRequired" && (await nativeState()), {
      what: "the native side's new state",
    });
    const after = await nativeState();
    expect(after.accountId).toBeNull();
    expect(after.profile).toMatchObject({ kind: "anonymous", accountId: null });
    expect(await databases()).not.toContain(service.accountId);
    expect(await hasMark("AppFileSystem")).toBe(false);
    const stored = await shell.session.execute<string>(
      "const all = []; for (let i = 0; i < localStorage.length; i += 1) all.push(localStorage.key(i), localStorage.getItem(localStorage.key(i))); return JSON.stringify(all);",
    );
    const log = JSON.stringify(shell.home.sessionLog());
    for (const token of service.issued) {
      expect(stored.includes(token), "local storage").toBe(false);
      expect(log.includes(token), "session log").toBe(false);
    }
  });

  it("a sign-in from a redirect lands on its page", async () => {
    service.allowSessions();
    const visitsBefore = shell.home.browserVisits().length;
    await go("/auth?redirect=%2Flibrary%2Fprofiles%3Fx%3D1");
    const visit = await poll(() => shell.home.browserVisits()[visitsBefore], {
      what: "the second sign-in's browser",
      timeoutMs: 30_000,
    });
    shell.openLink(service.approve(visit));
    await poll(async () => (await location()) === "/library/profiles?x=1", {
      what: "the redirect's page",
      timeoutMs: 30_000,
    });
    await poll(async () => (await bodyText()).includes("reader@example.com"), {
      what: "the account on its page",
    });
  });

  it("a click on the reader id puts it on the system clipboard", async () => {
    const readerId = String(service.user.readerId);
    const copy = await poll(
      async () =>
        (await shell.session.execute<boolean>(`return !!document.querySelector(".profile-footer button")`)) &&
        shell.session.find(".profile-footer button"),
      { what: "the reader id" },
    );
    expect(
      await shell.session.execute<string>(
        'return document.querySelector(".profile-footer button").textContent',
      ),
    ).toBe(readerId);
    await poll(
      () =>
        shell.session.click(copy).then(
          () => true,
          () => undefined,
        ),
      { what: "a click on the reader id" },
    );
    await poll(async () => (await bodyText()).includes("Copied to clipboard"), { what: "the copied notice" });
    // Read back through a button the test adds: the engine lets a page read the clipboard only on a
    // click.
    await shell.session.execute(`
      const reader = document.createElement("button");
      reader.id = "test-clipboard-reader";
      reader.style = "position:fixed;top:0;left:0;width:80px;height:40px;z-index:2147483647";
      reader.onclick = () => navigator.clipboard.readText().then(
        (text) => { reader.dataset.read = text; },
        (error) => { reader.dataset.read = "failed: " + error; },
      );
      document.body.append(reader);`);
    await shell.session.click(await shell.session.find("#test-clipboard-reader"));
    const read = await poll(
      () =>
        shell.session.execute<string | null>(
          'return document.querySelector("#test-clipboard-reader").dataset.read ?? null',
        ),
      { what: "the clipboard's text" },
    );
    await shell.session.execute('document.querySelector("#test-clipboard-reader").remove()');
    expect(read).toBe(readerId);
  });

  const lastIssued = (prefix: string) => service.issued.filter((token) => token.startsWith(prefix)).at(-1);

  it("a refused access token is renewed by the shell and the page carries on", async () => {
    const refused = lastIssued("u-access-") as string;
    const refresh = lastIssued("u-refresh-") as string;
    service.revoke(refused);
    const usersBefore = service.requestsTo("/api/users").length;
    const renewalsBefore = service.requestsTo("/api/users/tokens").length;
    await shell.session.execute("location.reload()");
    const renewal = await poll(() => service.requestsTo("/api/users/tokens")[renewalsBefore], {
      what: "the renewal",
      timeoutMs: 30_000,
    });
    expect(renewal.headers["x-refresh-token"]).toBe(refresh);
    const renewed = lastIssued("u-access-") as string;
    expect(renewed).not.toBe(refused);
    await poll(
      () =>
        service
          .requestsTo("/api/users")
          .slice(usersBefore)
          .some((request) => request.headers["x-token"] === renewed),
      { what: "the user information with the renewed token" },
    );
    expect(await location()).toBe("/library/profiles?x=1");
    expect((await nativeState()).status).toBe("authenticated");
  });

  it("a logout left to the next start revokes the session and clears the account", async () => {
    const token = lastIssued("u-access-") as string;
    await mark(service.accountId);
    // The shell's half runs alone (as when the page went away); the page's next start finds the
    // mark and finishes the hand-shake.
    await shell.session.evaluate('window.__QUORVEL_NATIVE__.call("logout_account", "{}")');
    expect(service.logouts).toEqual([token]);
    await shell.session.execute("location.reload()");
    await poll(async () => (await location()) === "/library" && (await databases()), {
      what: "the library after the logout",
      timeoutMs: 30_000,
    });
    await poll(async () => !(await databases()).includes(service.accountId), {
      what: "the account's database to go",
    });
    expect((await nativeState()).accountId).toBeNull();
    await poll(
      async () =>
        JSON.parse(
          await shell.session.evaluate<string>('window.__QUORVEL_NATIVE__.call("get_pending_logout", "{}")'),
        ) === null,
      { what: "the shell's logout mark to be removed" },
    );
  });
});
