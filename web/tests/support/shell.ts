// Our own binary under WebKitWebDriver: started with --automation (which also makes it
// non-unique, so runs never meet each other on the session bus) in a home of temporary XDG
// directories, under the display and session bus the test runner provides. The home can outlive
// one run, so that a second run finds what the first one stored.
import {
  chmodSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  writeFileSync,
} from "node:fs";
import { join, resolve } from "node:path";
import { poll, run, tempTree, type TempTree } from "./processes";
import { WebDriver, type Session } from "./webdriver";

export const buildDir = process.env.QV_BUILD_DIR ?? resolve(import.meta.dirname, "../../../build");
export const appBinary = join(buildDir, "app/quorvel");
export const appIdentifier = "com.velthane.reader";

export interface LogEntry {
  timestamp: string;
  level: string;
  source: string;
  module: string;
  event: string;
  sessionId: string;
  operationId?: string;
  metadata: unknown;
}

// Temporary data, state, config, cache and home directories, and a stand-in web browser: the
// default https and http handler of these directories, a script that appends each address it is
// given to `browserLog`.
export class AppHome {
  readonly tree: TempTree;

  constructor() {
    this.tree = tempTree("qv-shell-");
    for (const dir of [this.data, this.state, this.config, this.cache, this.home])
      mkdirSync(dir, { recursive: true });
    this.installStandInBrowser();
  }

  get root(): string {
    return this.tree.root;
  }
  get data(): string {
    return join(this.root, "data");
  }
  get state(): string {
    return join(this.root, "state");
  }
  get config(): string {
    return join(this.root, "config");
  }
  get cache(): string {
    return join(this.root, "cache");
  }
  get home(): string {
    return join(this.root, "home");
  }
  get logDir(): string {
    return join(this.state, appIdentifier, "logs");
  }
  get browserLog(): string {
    return join(this.root, "browser.log");
  }

  env(): NodeJS.ProcessEnv {
    return {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: this.data,
      XDG_STATE_HOME: this.state,
      XDG_CONFIG_HOME: this.config,
      XDG_CACHE_HOME: this.cache,
      // Only the stand-in's folder and the system's own MIME database.
      XDG_DATA_DIRS: `${this.data}:/usr/share`,
      XDG_CONFIG_DIRS: this.config,
      // The desktop's own launcher road, not a portal or a desktop-specific opener.
      XDG_CURRENT_DESKTOP: "X-Generic",
      GIO_USE_VFS: "local",
      ASAN_OPTIONS: "detect_leaks=0",
    };
  }

  private installStandInBrowser(): void {
    const script = join(this.root, "stand-in-browser.sh");
    writeFileSync(
      script,
      `#!/bin/sh\nfor url in "$@"; do printf '%s\\n' "$url" >> '${this.browserLog}'; done\n`,
    );
    chmodSync(script, 0o755);
    const applications = join(this.data, "applications");
    mkdirSync(applications, { recursive: true });
    writeFileSync(
      join(applications, "qv-stand-in-browser.desktop"),
      [
        "[Desktop Entry]",
        "Type=Application",
        "Name=Stand-in browser",
        `Exec=${script} %u`,
        "NoDisplay=true",
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;",
        "",
      ].join("\n"),
    );
    const defaults = [
      "[Default Applications]",
      "x-scheme-handler/https=qv-stand-in-browser.desktop",
      "x-scheme-handler/http=qv-stand-in-browser.desktop",
      "x-scheme-handler/mailto=qv-stand-in-browser.desktop",
      "",
    ].join("\n");
    writeFileSync(join(this.config, "mimeapps.list"), defaults);
    writeFileSync(join(applications, "mimeapps.list"), defaults);
  }

  // Every address the stand-in browser was given.
  browserVisits(): string[] {
    if (!existsSync(this.browserLog)) return [];
    return readFileSync(this.browserLog, "utf8").split("\n").filter(Boolean);
  }

  // Every entry of every session log file, oldest file first.
  sessionLog(): LogEntry[] {
    if (!existsSync(this.logDir)) return [];
    const entries: LogEntry[] = [];
    for (const name of readdirSync(this.logDir)
      .filter((n) => n.endsWith(".jsonl"))
      .sort()) {
      for (const line of readFileSync(join(this.logDir, name), "utf8").split("\n")) {
        if (!line.trim()) continue;
        try {
          entries.push(JSON.parse(line) as LogEntry);
        } catch {
          // A line the exit cut short.
        }
      }
    }
    return entries;
  }

  waitForLog(event: string, what = event, timeoutMs = 20_000): Promise<LogEntry> {
    return poll(() => this.sessionLog().find((entry) => entry.event === event), { timeoutMs, what });
  }

  remove(): void {
    this.tree.remove();
  }
}

// The live processes of a process group (zombies left out).
export function groupMembers(group: number): number[] {
  const members: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (fields[0] !== "Z" && Number(fields[2]) === group) members.push(Number(entry));
    } catch {
      // Gone meanwhile.
    }
  }
  return members;
}

// The processes below `root` (by parent link) whose executable ends in `name`.
export function descendantsNamed(root: number, name: string): number[] {
  const parents = new Map<number, number>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(entry), parent);
    } catch {
      // Gone meanwhile.
    }
  }
  const below = (pid: number): boolean => {
    for (let at = parents.get(pid); at !== undefined && at > 1; at = parents.get(at))
      if (at === root) return true;
    return false;
  };
  return [...parents.keys()].filter((pid) => {
    if (!below(pid)) return false;
    try {
      return readlinkSync(`/proc/${pid}/exe`).endsWith(name);
    } catch {
      return false;
    }
  });
}

export class ShellApp {
  private constructor(
    readonly home: AppHome,
    readonly driver: WebDriver,
    readonly session: Session,
    readonly pid: number,
  ) {}

  // Starts the binary in `home` (with `args` after its own flag, such as book paths) and waits
  // until its page has loaded; offline, in a network namespace with loopback only.
  static async launch(
    home: AppHome,
    args: readonly string[] = [],
    options: { offline?: boolean } = {},
  ): Promise<ShellApp> {
    if (!existsSync(appBinary))
      throw new Error(`${appBinary} is missing: build the application (QV_BUILD_DIR)`);
    const driver = await WebDriver.start(home.env(), options);
    try {
      const session = await driver.session(appBinary, ["--automation", ...args]);
      const pid = await poll(() => descendantsNamed(driver.process.pid, "/quorvel")[0], {
        what: "the application's process",
        timeoutMs: 10_000,
      });
      await poll(async () => (await session.execute<string>("return document.readyState")) === "complete", {
        what: "the page to load",
      });
      return new ShellApp(home, driver, session, pid);
    } catch (error) {
      await driver.stop();
      throw error;
    }
  }

  // Alive and not yet a zombie waiting for the driver to collect it.
  get running(): boolean {
    try {
      const stat = readFileSync(`/proc/${this.pid}/stat`, "utf8");
      return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
    } catch {
      return false;
    }
  }

  // Waits for the application to end on its own (after its window was closed), and for its
  // WebKit helpers too: the network process writes local storage out after the application has
  // gone, and ending it early would lose what the page stored last.
  async waitForExit(timeoutMs = 15_000): Promise<void> {
    await poll(() => !this.running, { timeoutMs, what: "the application to exit" });
    await poll(() => groupMembers(this.driver.process.pid).every((pid) => pid === this.driver.process.pid), {
      timeoutMs,
      what: "the application's web processes to exit",
    });
  }

  // Ends the session and the driver with everything it started.
  async stop(): Promise<void> {
    try {
      if (this.running) await this.session.close();
    } finally {
      await this.driver.stop();
    }
  }
}

// The X window of `pid` named exactly "Quorvel" (xdotool matches names without regard to case,
// and GTK's unmapped leader window is "quorvel"), or undefined.
export async function windowOf(pid: number): Promise<string | undefined> {
  const ids = await run("xdotool", ["search", "--all", "--pid", String(pid), "--name", "^Quorvel$"]).catch(
    () => "",
  );
  for (const id of ids.split("\n").filter(Boolean)) {
    const name = await run("xdotool", ["getwindowname", id]).catch(() => "");
    if (name.trim() === "Quorvel") return id;
  }
  return undefined;
}

export interface Geometry {
  x: number;
  y: number;
  width: number;
  height: number;
  viewable: boolean;
}

export async function geometryOf(window: string): Promise<Geometry> {
  const info = await run("xwininfo", ["-id", window]);
  const number = (label: string) => Number(new RegExp(`${label}\\s+(-?\\d+)`).exec(info)?.[1] ?? NaN);
  return {
    x: number("Absolute upper-left X:"),
    y: number("Absolute upper-left Y:"),
    width: number("Width:"),
    height: number("Height:"),
    viewable: info.includes("Map State: IsViewable"),
  };
}
