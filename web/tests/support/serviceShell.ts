// The service launcher (tests/service_launcher) under WebKitWebDriver: our application with its
// sign-in road pointed at the account-service stand-in, in a home of temporary XDG directories.
import { existsSync } from "node:fs";
import { join } from "node:path";
import type { AccountService } from "./accountService";
import { poll } from "./processes";
import { AppHome, buildDir, descendantsNamed } from "./shell";
import { WebDriver, type Session } from "./webdriver";

export const launcherBinary = join(buildDir, "tests/service_launcher/qv_service_launcher");
export const GUEST_SIGNING_KEY = "launcher-test-signing-key";

export interface LaunchedShell {
  home: AppHome;
  driver: WebDriver;
  session: Session;
  pid: number;
  stop(): Promise<void>;
}

export async function launchServiceShell(
  service: AccountService,
  home = new AppHome(),
): Promise<LaunchedShell> {
  if (!existsSync(launcherBinary)) throw new Error(`${launcherBinary} is missing: build the native tree`);
  const driver = await WebDriver.start({
    ...home.env(),
    QV_TEST_SERVICE_ORIGIN: service.origin,
    QV_TEST_SERVICE_CA: service.tls.caFile,
    QV_TEST_SERVICE_CERT: service.tls.certFile,
    QV_TEST_GUEST_SIGNING_KEY: GUEST_SIGNING_KEY,
  });
  try {
    const session = await driver.session(launcherBinary, ["--automation"]);
    const pid = await poll(() => descendantsNamed(driver.process.pid, "/qv_service_launcher")[0], {
      what: "the launcher's process",
      timeoutMs: 10_000,
    });
    await poll(async () => (await session.execute<string>("return document.readyState")) === "complete", {
      what: "the page to load",
    });
    return {
      home,
      driver,
      session,
      pid,
      stop: async () => {
        try {
          await session.close();
        } finally {
          await driver.stop();
        }
      },
    };
  } catch (error) {
    await driver.stop();
    throw error;
  }
}
