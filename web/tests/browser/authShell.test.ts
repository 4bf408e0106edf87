// The sign-in pages in our binary under Xvfb: the service launcher against the account-service
// stand-in, with the home's stand-in browser for https links. A guest's account page offers the
// sign-in; the sign-in page starts it by itself; the page's focus and blur follow the GTK window,
// so coming back from the browser turns the disabled cancel into a new start.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { Group, poll, run } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  type LaunchedShell,
} from "../support/serviceShell";
import { windowOf } from "../support/shell";
import { WindowManager } from "../support/windowManager";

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
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY });
    shell = await launchServiceShell(service);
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
});
