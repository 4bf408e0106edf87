// The feedback log archive in our binary: the shell's own native archive goes into two AES-256
// entries that open with the key and not without, carrying the manifest's Linux values, and
// zip.js runs under the production policy without a violation.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService } from "../support/accountService";
import { launcherBinary, launchServiceShell, type LaunchedShell } from "../support/serviceShell";
import { bundleTestPage, callPage } from "../support/testBundle";

describe.skipIf(!existsSync(launcherBinary))("feedback log archive in our binary", () => {
  let service: AccountService;
  let shell: LaunchedShell;

  beforeAll(async () => {
    const bundle = await bundleTestPage("tests/support/feedbackShellPage.ts", "FeedbackShell");
    service = await AccountService.start();
    shell = await launchServiceShell(service);
    await shell.session.execute(bundle);
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
    await service?.stop();
  });

  it("round trip of the native archive with the manifest's Linux values", async () => {
    const result = await callPage<{
      names: string[];
      encrypted: boolean;
      sameBytes: boolean;
      innerNames: string[];
      system: Record<string, unknown>;
      webview: Record<string, unknown>;
      unreadable: boolean;
      violations: string[];
    }>(shell.session, "feedbackShell", "roundTrip", ["shell-test-password"]);
    expect(result.names[0]).toBe("pc-diagnostics.zip");
    expect(result.names[1]).toMatch(/^meta-\d{8}_\d{6}\.json$/);
    expect(result.encrypted).toBe(true);
    expect(result.sameBytes).toBe(true);
    expect(result.innerNames).toContain("manifest.json");
    expect(result.system).toMatchObject({ os: "linux", architecture: "x86_64", source: "native" });
    expect(String(result.system.version)).not.toBe("");
    expect(result.webview).toMatchObject({ name: expect.any(String), engine: expect.any(String) });
    expect(result.unreadable).toBe(true);
    expect(result.violations).toEqual([]);
  });
});
