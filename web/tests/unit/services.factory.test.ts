import { afterEach, describe, expect, it, vi } from "vitest";
import { BASE_URL, freshServices, json, stageShell, stubFetch } from "./servicesSupport";

afterEach(() => {
  vi.unstubAllGlobals();
  window.localStorage.clear();
});

describe("routed fetch", () => {
  it("sends service paths through the authenticated fetch and anything else to the platform as it is", async () => {
    const stage = stageShell();
    const sent = stubFetch(() => json({ code: 0 }));
    const { routedFetch } = await freshServices();
    await routedFetch("/api/configs");
    await routedFetch("https://cdn.test/font.woff2", { headers: { "x-token": "mine" } });
    expect(sent.map((request) => request.url)).toEqual([
      `${BASE_URL}api/configs`,
      "https://cdn.test/font.woff2",
    ]);
    expect(sent[1]!.headers.get("x-token")).toBe("mine");
    expect(sent[1]!.headers.get("x-g-token")).toBeNull();
    expect(stage.contextCalls()).toHaveLength(1);
  });
});

describe("app-service factory", () => {
  const setUser = (userId: string | null) =>
    userId === null
      ? window.localStorage.removeItem("user")
      : window.localStorage.setItem("user", JSON.stringify({ userId }));

  it("makes one service per current id, shared by concurrent callers, and a new one when the id changes", async () => {
    const { getAppService, setAppServiceMaker } = await freshServices();
    const make = vi.fn(async (database: string) => ({ database }));
    setAppServiceMaker(make);
    const [a, b] = await Promise.all([getAppService(), getAppService()]);
    expect(a).toBe(b);
    expect(a.database).toBe("AppFileSystem");
    setUser("u-1");
    expect((await getAppService()).database).toBe("u-1");
    expect(make.mock.calls.map(([database]) => database)).toEqual(["AppFileSystem", "u-1"]);
  });

  it("retries while the identity changes during creation and until the database matches", async () => {
    const { getAppService, setAppServiceMaker } = await freshServices();
    let calls = 0;
    setAppServiceMaker(async (database) => {
      calls += 1;
      if (calls === 1) {
        setUser("u-2");
        throw Object.assign(new Error("changed"), { name: "AppServiceIdentityChangedError" });
      }
      if (calls === 2) {
        setUser("u-3");
        return { database };
      }
      return { database };
    });
    expect((await getAppService()).database).toBe("u-3");
    expect(calls).toBe(3);
  });

  it("makes the guest's service once", async () => {
    const { getGuestAppService, setAppServiceMaker } = await freshServices();
    const make = vi.fn(async (database: string) => ({ database }));
    setAppServiceMaker(make);
    setUser("u-9");
    const [a, b] = await Promise.all([getGuestAppService(), getGuestAppService()]);
    expect(a).toBe(b);
    expect(a.database).toBe("AppFileSystem");
    expect(make).toHaveBeenCalledTimes(1);
  });
});

describe("service configuration", () => {
  it('keeps the answer\'s data as "sysConfig" and leaves it alone without data', async () => {
    stageShell();
    stubFetch(
      () => json({ code: 0, data: { podcast: { enabled: true } } }),
      () => json({ code: 0 }),
    );
    const { refreshServiceConfigs } = await freshServices();
    expect(await refreshServiceConfigs()).toEqual({ podcast: { enabled: true } });
    expect(await refreshServiceConfigs()).toBeUndefined();
    expect(JSON.parse(window.localStorage.getItem("sysConfig")!)).toEqual({ podcast: { enabled: true } });
  });

  it("gives a listener that comes after the fetch the configuration fetched, and the later ones", async () => {
    stageShell();
    stubFetch(
      () => json({ code: 0, data: { multiRole: { enabled: true } } }),
      () => json({ code: 0, data: { multiRole: { enabled: false } } }),
    );
    const { refreshServiceConfigs, onServiceConfigs } = await freshServices();
    await refreshServiceConfigs();
    const heard: unknown[] = [];
    onServiceConfigs((data) => void heard.push(data.multiRole));
    await refreshServiceConfigs();
    expect(heard).toEqual([{ enabled: true }, { enabled: false }]);
  });
});
