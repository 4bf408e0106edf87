// A small W3C WebDriver client for WebKitWebDriver: only what the shell tests use.
import { mkdtempSync, rmSync } from "node:fs";
import { connect, createServer, type Server, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort, Group, poll } from "./processes";

export const webDriverPath = process.env.QV_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";

// The W3C key for an element reference.
const elementKey = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(
    readonly status: number,
    readonly error: string,
    message: string,
  ) {
    super(`${error}: ${message}`);
  }
}

export interface ElementRef {
  [elementKey]: string;
}

async function request(base: string, method: string, path: string, body?: unknown): Promise<unknown> {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? undefined : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60_000),
  });
  const text = await response.text();
  const parsed = text ? (JSON.parse(text) as { value?: unknown }) : {};
  const value = parsed.value;
  if (!response.ok) {
    const failure = (value ?? {}) as { error?: string; message?: string };
    throw new WebDriverError(response.status, failure.error ?? "unknown error", failure.message ?? text);
  }
  return value;
}

export class Session {
  constructor(
    readonly base: string,
    readonly id: string,
  ) {}

  private call(method: string, path: string, body?: unknown): Promise<unknown> {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs a function body in the page; `arguments` are `args`; its returned value (awaited).
  execute<T = unknown>(body: string, ...args: unknown[]): Promise<T> {
    return this.call("POST", "/execute/sync", { script: body, args }) as Promise<T>;
  }

  // Runs a function body with a `done` callback as its last argument; the value given to done.
  executeAsync<T = unknown>(body: string, ...args: unknown[]): Promise<T> {
    const script = `const done = arguments[arguments.length - 1];\n${body}`;
    return this.call("POST", "/execute/async", { script, args }) as Promise<T>;
  }

  // Evaluates an expression (a promise is awaited); a rejection comes back as {error}.
  async evaluate<T = unknown>(expression: string): Promise<T> {
    const answer = await this.executeAsync<{ value?: T; error?: string }>(
      `Promise.resolve().then(() => (${expression})).then(
        (value) => done({ value }),
        (error) => done({ error: String(error && error.message ? error.message : error) }),
      );`,
    );
    if (answer && "error" in answer && answer.error !== undefined) throw new Error(answer.error);
    return answer?.value as T;
  }

  url(): Promise<string> {
    return this.call("GET", "/url") as Promise<string>;
  }

  setTimeouts(timeouts: { script?: number; pageLoad?: number; implicit?: number }): Promise<unknown> {
    return this.call("POST", "/timeouts", timeouts);
  }

  async find(css: string): Promise<ElementRef> {
    return (await this.call("POST", "/element", { using: "css selector", value: css })) as ElementRef;
  }

  click(element: ElementRef): Promise<unknown> {
    return this.call("POST", `/element/${element[elementKey]}/click`, {});
  }

  // Types `text` into the element as key presses; for a file input, `text` is the file's path.
  sendKeys(element: ElementRef, text: string): Promise<unknown> {
    return this.call("POST", `/element/${element[elementKey]}/value`, { text });
  }

  // W3C input actions: each source is a list of ticks (pointer moves, downs and ups, pauses).
  performActions(sources: readonly InputSource[]): Promise<unknown> {
    return this.call("POST", "/actions", { actions: sources });
  }

  releaseActions(): Promise<unknown> {
    return this.call("DELETE", "/actions");
  }

  // A mouse press at `from`, moved in `steps` to `to` and released there (viewport pixels of the
  // top-level page): a drag over a book frame's text selects it.
  async drag(from: Point, to: Point, steps = 5): Promise<void> {
    const moves: PointerAction[] = [];
    for (let i = 1; i <= steps; i++) {
      const x = Math.round(from.x + ((to.x - from.x) * i) / steps);
      const y = Math.round(from.y + ((to.y - from.y) * i) / steps);
      moves.push({ type: "pointerMove", x, y, origin: "viewport", duration: 20 });
    }
    await this.performActions([
      mouse([
        { type: "pointerMove", x: Math.round(from.x), y: Math.round(from.y), origin: "viewport" },
        { type: "pointerDown", button: 0 },
        ...moves,
        { type: "pointerUp", button: 0 },
      ]),
    ]);
    await this.releaseActions();
  }

  // A mouse click at a viewport point.
  async clickAt(at: Point): Promise<void> {
    await this.performActions([
      mouse([
        { type: "pointerMove", x: Math.round(at.x), y: Math.round(at.y), origin: "viewport" },
        { type: "pointerDown", button: 0 },
        { type: "pointerUp", button: 0 },
      ]),
    ]);
    await this.releaseActions();
  }

  // Presses and releases each key in turn where the focus is, as real key input.
  pressKeys(keys: string[]): Promise<unknown> {
    const actions = keys.flatMap((value) => [
      { type: "keyDown" as const, value },
      { type: "keyUp" as const, value },
    ]);
    return this.performActions([{ type: "key", id: "keyboard", actions }]);
  }

  // A real pointer click (or press, move and release when `to` is given) at viewport points.
  pointer(at: Point, to?: Point): Promise<unknown> {
    const move = (point: Point): PointerAction => ({
      type: "pointerMove",
      duration: to ? 100 : 0,
      origin: "viewport",
      x: Math.round(point.x),
      y: Math.round(point.y),
    });
    const actions: PointerAction[] = [
      move(at),
      { type: "pointerDown", button: 0 },
      ...(to ? [move(to)] : []),
      { type: "pointerUp", button: 0 },
    ];
    return this.performActions([mouse(actions)]);
  }

  // A real wheel turn at a viewport point.
  wheel(at: { x: number; y: number }, deltaY: number): Promise<unknown> {
    const scroll = {
      type: "scroll",
      origin: "viewport",
      x: Math.round(at.x),
      y: Math.round(at.y),
      deltaX: 0,
      deltaY,
    };
    return this.call("POST", "/actions", { actions: [{ type: "wheel", id: "wheel", actions: [scroll] }] });
  }

  async close(): Promise<void> {
    await this.call("DELETE", "").catch(() => undefined);
  }
}

export interface Point {
  x: number;
  y: number;
}

export type PointerAction =
  | { type: "pointerMove"; x: number; y: number; origin?: "viewport" | "pointer"; duration?: number }
  | { type: "pointerDown" | "pointerUp"; button: number }
  | { type: "pause"; duration: number };

export interface InputSource {
  type: "pointer" | "key" | "none";
  id: string;
  parameters?: { pointerType: "mouse" | "pen" | "touch" };
  actions: readonly (PointerAction | { type: "keyDown" | "keyUp"; value: string })[];
}

export const mouse = (actions: readonly PointerAction[]): InputSource => ({
  type: "pointer",
  id: "mouse",
  parameters: { pointerType: "mouse" },
  actions,
});

const joined = (a: Socket, b: Socket) => {
  a.pipe(b).pipe(a);
  a.once("error", () => b.destroy());
  b.once("error", () => a.destroy());
  a.once("close", () => b.destroy());
  b.once("close", () => a.destroy());
};

// Runs inside the offline namespace beside the driver: passes connections from a socket file to
// the driver's loopback port, and ends once the driver (its parent) has gone.
const INNER_RELAY = `
  const net = require("node:net");
  const [socket, port] = process.argv.slice(1);
  const parent = process.ppid;
  setInterval(() => process.ppid !== parent && process.exit(0), 200);
  net.createServer((client) => {
    const driver = net.connect(Number(port), "127.0.0.1");
    client.pipe(driver).pipe(client);
    for (const [a, b] of [[client, driver], [driver, client]]) {
      a.once("error", () => b.destroy());
      a.once("close", () => b.destroy());
    }
  }).listen(socket);`;

export class WebDriver {
  private constructor(
    readonly process: Group,
    readonly base: string,
    private readonly release: () => void = () => undefined,
  ) {}

  // Starts WebKitWebDriver on a free loopback port with `env`, which the browser it launches
  // inherits. Offline, the driver and all it launches run in a network namespace of their own
  // with nothing but loopback (no route, so WebKit reports the network down), reached through
  // a socket file.
  static async start(env: NodeJS.ProcessEnv, options: { offline?: boolean } = {}): Promise<WebDriver> {
    const port = await freePort();
    if (!options.offline) {
      const group = new Group(webDriverPath, [`--port=${port}`, "--host=127.0.0.1"], { env });
      return new WebDriver(group, `http://127.0.0.1:${port}`);
    }
    const dir = mkdtempSync(join(tmpdir(), "qv-offline-"));
    const socket = join(dir, "driver.sock");
    // The relay leaves the driver's process group, whose members tell when the application and
    // its web processes have gone.
    const script = `ip link set lo up && setsid "$0" -e "$1" "$2" "$3" & exec "$4" --port="$3" --host=127.0.0.1`;
    const group = new Group(
      "unshare",
      ["--net", "--", "sh", "-c", script, process.execPath, INNER_RELAY, socket, String(port), webDriverPath],
      { env },
    );
    const relay: Server = createServer((client) => joined(client, connect(socket)));
    await new Promise<void>((resolve) => relay.listen(0, "127.0.0.1", resolve));
    const address = relay.address();
    const outer = typeof address === "object" && address ? address.port : 0;
    return new WebDriver(group, `http://127.0.0.1:${outer}`, () => {
      relay.close();
      rmSync(dir, { recursive: true, force: true });
    });
  }

  // Creates a session that launches `binary` with `args`; retried only while the driver is not
  // yet listening.
  async session(binary: string, args: string[], timeoutMs = 30_000): Promise<Session> {
    const capabilities = {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    };
    type Attempt = { created: { sessionId: string } } | { failure: string };
    const answer = await poll<Attempt>(
      async () => {
        if (!this.process.running) return { failure: `WebKitWebDriver ended: ${this.process.text()}` };
        try {
          return {
            created: (await request(this.base, "POST", "/session", capabilities)) as { sessionId: string },
          };
        } catch (error) {
          // Refused by a listening driver: final. Not listening yet: try again.
          return error instanceof WebDriverError ? { failure: error.message } : undefined;
        }
      },
      { timeoutMs, intervalMs: 100, what: "a WebDriver session" },
    );
    if ("failure" in answer) throw new Error(`no WebDriver session: ${answer.failure}`);
    const session = new Session(this.base, answer.created.sessionId);
    await session.setTimeouts({ script: 20_000 });
    return session;
  }

  async stop(): Promise<void> {
    try {
      await this.process.stop();
    } finally {
      this.release();
    }
  }
}
