// The contact page in our binary: its mailto: link reaches the system's mail handler (the test's
// own, in its XDG folders) and the view stays on the page.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { poll } from "../support/processes";
import { launcherBinary, launchServiceShell, type LaunchedShell } from "../support/serviceShell";

describe.skipIf(!existsSync(launcherBinary))("contact page in our binary", () => {
  let service: AccountService;
  let shell: LaunchedShell;

  beforeAll(async () => {
    service = await AccountService.start();
    shell = await launchServiceShell(service);
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
    await service?.stop();
  });

  it("hands the support address to the mail handler and keeps the page", async () => {
    await shell.session.execute(
      'history.pushState(null, "", "/contactus"); window.dispatchEvent(new Event("quorvel:navigation"));',
    );
    const link = await poll(
      async () => {
        const found = await shell.session.execute<boolean>(
          'return !!document.querySelector("a.contact-email")',
        );
        return found ? shell.session.find("a.contact-email") : undefined;
      },
      { what: "the contact page's mail link", timeoutMs: 20_000 },
    );
    const href = await shell.session.execute<string>('return document.querySelector("a.contact-email").href');
    expect(href).toBe("mailto:support@localhost");
    // The route's loading overlay may still lie over the page for a moment.
    await poll(
      () =>
        shell.session.click(link).then(
          () => true,
          () => undefined,
        ),
      {
        what: "a click on the mail link",
        timeoutMs: 10_000,
      },
    );
    await poll(() => shell.home.browserVisits().includes(href) || undefined, {
      what: "the mail handler's visit",
      timeoutMs: 10_000,
    });
    expect(await shell.session.execute<string>("return location.pathname")).toBe("/contactus");
    expect(await shell.session.execute<boolean>('return !!document.querySelector("a.contact-email")')).toBe(
      true,
    );
  });
});
