// Service access in our binary: the service launcher's frame against the account-service
// stand-in over HTTPS. The native guest login gets its token set from the stand-in, the page's
// first service request carries it, and no token is left where it could be read later.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { AccountService, type RecordedRequest } from "../support/accountService";
import { poll } from "../support/processes";
import {
  GUEST_SIGNING_KEY,
  launcherBinary,
  launchServiceShell,
  type LaunchedShell,
} from "../support/serviceShell";

const configs = { podcast: { enabled: true, supportedLanguages: ["en"] }, multiRole: { enabled: false } };

describe.skipIf(!existsSync(launcherBinary))("service access in our binary", () => {
  let service: AccountService;
  let shell: LaunchedShell;
  let configRequest: RecordedRequest;

  beforeAll(async () => {
    service = await AccountService.start({ guestSigningKey: GUEST_SIGNING_KEY, configs });
    service.script("/outside.js", {
      body: "window.__qvOutside = true;",
      headers: { "Content-Type": "text/javascript" },
    });
    shell = await launchServiceShell(service);
    configRequest = await poll(() => service.requestsTo("/api/configs")[0], {
      what: 'the frame\'s GET "/api/configs"',
      timeoutMs: 30_000,
    });
  });
  afterAll(async () => {
    await shell?.stop();
    shell?.home.remove();
    await service?.stop();
  });

  it('sends GET "/api/configs" with the native guest login\'s token and the device headers', async () => {
    const [login] = service.requestsTo("/api/guests/login");
    expect(login?.method).toBe("POST");
    const guestToken = service.issued[0];
    expect(configRequest.method).toBe("GET");
    expect(configRequest.headers["x-g-token"]).toBe(guestToken);
    expect(configRequest.headers["x-app-name"]).toBe("quorvelai");
    for (const name of ["x-device-id", "x-user-agent", "x-os", "x-v", "x-time-zone", "x-client-region"])
      expect(configRequest.headers[name], name).toBe(login?.headers[name]);
    expect(configRequest.headers["x-v"]).toBe("1.1.0");
    expect(configRequest.headers["x-user-agent"]).toBe("PC/1.1.0");
    expect(configRequest.headers.cookie).toBeUndefined();
    const language = await shell.session.execute<string>('return localStorage.getItem("i18nextLng")');
    expect(configRequest.headers["x-lang"]).toBe(language);
    const stored = await poll(
      () => shell.session.execute<string | null>('return localStorage.getItem("sysConfig")'),
      {
        what: '"sysConfig"',
      },
    );
    expect(JSON.parse(stored)).toEqual(configs);
  });

  it("refuses a script from the service's origin", async () => {
    const outcome = await shell.session.evaluate<string>(`new Promise((resolve) => {
      const script = document.createElement("script");
      script.src = ${JSON.stringify(service.url("/outside.js"))};
      script.onload = () => resolve("loaded");
      script.onerror = () => resolve("refused");
      document.head.appendChild(script);
    }).then((result) => result + ":" + String(window.__qvOutside === true))`);
    expect(outcome).toBe("refused:false");
    expect(service.requestsTo("/outside.js")).toEqual([]);
  });

  it("leaves no token in the session log, the page's storage or a request's query", async () => {
    const tokens = service.issued;
    expect(tokens.length).toBeGreaterThan(0);
    const stored = await shell.session.evaluate<string[]>(`(async () => {
      const values = [];
      for (const storage of [localStorage, sessionStorage])
        for (let i = 0; i < storage.length; i += 1) values.push(storage.key(i), storage.getItem(storage.key(i)));
      for (const { name } of await indexedDB.databases()) {
        const db = await new Promise((resolve, reject) => {
          const open = indexedDB.open(name);
          open.onsuccess = () => resolve(open.result);
          open.onerror = () => reject(open.error);
        });
        for (const storeName of db.objectStoreNames) {
          const all = await new Promise((resolve) => {
            const request = db.transaction(storeName).objectStore(storeName).getAll();
            request.onsuccess = () => resolve(request.result);
          });
          values.push(JSON.stringify(all));
        }
        db.close();
      }
      return values;
    })()`);
    const log = JSON.stringify(shell.home.sessionLog());
    const queries = JSON.stringify(service.requests.map((request) => request.query));
    for (const token of tokens) {
      expect(log.includes(token), "session log").toBe(false);
      expect(
        stored.some((value) => value?.includes(token)),
        "page storage",
      ).toBe(false);
      expect(queries.includes(token), "request queries").toBe(false);
    }
  });
});
