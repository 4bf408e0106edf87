// The service launcher (tests/service_launcher) under WebKitWebDriver: our application with its
// sign-in road pointed at the account-service stand-in, in a home of temporary XDG directories.
// The home also holds the launcher's secret store (so a restart finds the credentials, as it
// would in the user's keyring) and the pipe through which the test hands it deep links, as a
// second launch would.
import { execFileSync } from "node:child_process";
import { closeSync, constants, existsSync, mkdirSync, openSync, writeSync } from "node:fs";
import { join } from "node:path";
import type { AccountService } from "./accountService";
import { poll } from "./processes";
import { AppHome, buildDir, descendantsNamed, groupMembers } from "./shell";
import { WebDriver, type Session } from "./webdriver";

export const launcherBinary = join(buildDir, "tests/service_launcher/qv_service_launcher");
export const GUEST_SIGNING_KEY = "launcher-test-signing-key";

export interface LaunchedShell {
  home: AppHome;
  driver: WebDriver;
  session: Session;
  pid: number;
  /** Hands `link` to the running application as a second launch with it would. */
  openLink(link: string): void;
  /** Ends the application at once (SIGKILL), then its web processes and the driver. */
  kill(): Promise<void>;
  stop(): Promise<void>;
}

function prepareHome(home: AppHome): { fifo: string; secrets: string } {
  const fifo = join(home.root, "deep-links.fifo");
  const secrets = join(home.root, "secrets");
  if (!existsSync(fifo)) execFileSync("mkfifo", ["-m", "600", fifo]);
  mkdirSync(secrets, { recursive: true, mode: 0o700 });
  return { fifo, secrets };
}

export interface ServiceShellOptions {
  /** Book paths handed to the application as a launch with them would. */
  books?: readonly string[];
  /** In a network namespace with loopback only: the page reports offline, the stand-in is unreached. */
  offline?: boolean;
}

/** `env` adds the launcher's optional settings (QV_TEST_WEB_RESOURCES, QV_TEST_UPDATE_*). */
export async function launchServiceShell(
  service: AccountService,
  home = new AppHome(),
  env: Record<string, string> = {},
  options: ServiceShellOptions = {},
): Promise<LaunchedShell> {
  if (!existsSync(launcherBinary)) throw new Error(`${launcherBinary} is missing: build the native tree`);
  const { fifo, secrets } = prepareHome(home);
  const driver = await WebDriver.start(
    {
      ...home.env(),
      QV_TEST_SERVICE_ORIGIN: service.origin,
      QV_TEST_SERVICE_CA: service.tls.caFile,
      QV_TEST_SERVICE_CERT: service.tls.certFile,
      QV_TEST_GUEST_SIGNING_KEY: GUEST_SIGNING_KEY,
      QV_TEST_DEEP_LINK_FIFO: fifo,
      QV_TEST_SECRET_DIR: secrets,
      ...env,
    },
    { offline: options.offline },
  );
  try {
    const session = await driver.session(launcherBinary, ["--automation", ...(options.books ?? [])]);
    const pid = await poll(() => descendantsNamed(driver.process.pid, "/qv_service_launcher")[0], {
      what: "the launcher's process",
      timeoutMs: 10_000,
    });
    await poll(async () => (await session.execute<string>("return document.readyState")) === "complete", {
      what: "the page to load",
    });
    const stop = async () => {
      try {
        await session.close();
      } finally {
        await driver.stop();
      }
    };
    return {
      home,
      driver,
      session,
      pid,
      openLink(link) {
        // Never blocks: without the launcher reading the pipe this fails instead (ENXIO).
        const fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
        try {
          writeSync(fd, `${link}\n`);
        } finally {
          closeSync(fd);
        }
      },
      async kill() {
        process.kill(pid, "SIGKILL");
        // The web and network processes end once their parent is gone; the driver goes last.
        await poll(() => groupMembers(driver.process.pid).every((member) => member === driver.process.pid), {
          what: "the application's processes to end",
          timeoutMs: 15_000,
        });
        await driver.stop();
      },
      stop,
    };
  } catch (error) {
    await driver.stop();
    throw error;
  }
}

/** Resolves once the start-up has routed to the library and its shelf has loaded: an address pushed
 *  while the application still starts can be routed away again. */
export async function shelfLoaded(shell: LaunchedShell): Promise<void> {
  await poll(
    async () =>
      (await shell.session.execute<string>(
        'return document.querySelector(".library-page")?.dataset.loaded ?? ""',
      )) === "true",
    { what: "the loaded shelf", timeoutMs: 60_000 },
  );
}

/** Signs the running application in as a user would: the sign-in page, its browser, the link back. */
export async function signIn(shell: LaunchedShell, service: AccountService): Promise<void> {
  await shelfLoaded(shell);
  const before = shell.home.browserVisits().length;
  await shell.session.execute(
    'history.pushState(null, "", "/auth"); window.dispatchEvent(new Event("quorvel:navigation"));',
  );
  const visit = await poll(() => shell.home.browserVisits()[before], {
    what: "the sign-in's browser",
    timeoutMs: 30_000,
  });
  shell.openLink(service.approve(visit));
  await poll(async () => (await shell.session.execute<string>("return location.pathname")) === "/library", {
    what: "the library after the callback",
    timeoutMs: 30_000,
  });
}
