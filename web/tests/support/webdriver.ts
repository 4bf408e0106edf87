// A small W3C WebDriver client for WebKitWebDriver: only what the shell tests use.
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

  async close(): Promise<void> {
    await this.call("DELETE", "").catch(() => undefined);
  }
}

export class WebDriver {
  private constructor(
    readonly process: Group,
    readonly base: string,
  ) {}

  // Starts WebKitWebDriver on a free loopback port with `env`, which the browser it launches
  // inherits.
  static async start(env: NodeJS.ProcessEnv): Promise<WebDriver> {
    const port = await freePort();
    const group = new Group(webDriverPath, [`--port=${port}`, "--host=127.0.0.1"], { env });
    return new WebDriver(group, `http://127.0.0.1:${port}`);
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
    await this.process.stop();
  }
}
