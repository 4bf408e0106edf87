import { render } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { freshServices, json, stageShell, stubFetch } from "./servicesSupport";

afterEach(() => {
  vi.unstubAllGlobals();
  window.localStorage.clear();
});

it('the frame reads "/api/configs" on mount and again on every user change', async () => {
  stageShell();
  const sent = stubFetch(
    () => json({ code: 0, data: { podcast: { enabled: false } } }),
    () => json({ code: 0, data: { podcast: { enabled: true } } }),
  );
  const { eventBus } = await freshServices();
  const { EnvProvider } = await import("@/frame/env");
  const region = {
    environment: "production",
    region: "GLOBAL" as const,
    base: "https://service.test",
    source: "preset",
    ttsEndpoints: [],
  };
  const view = render(<EnvProvider region={region} />);
  await vi.waitFor(() =>
    expect(window.localStorage.getItem("sysConfig")).toBe('{"podcast":{"enabled":false}}'),
  );
  await eventBus.dispatch("globalUserChange", null);
  await vi.waitFor(() =>
    expect(window.localStorage.getItem("sysConfig")).toBe('{"podcast":{"enabled":true}}'),
  );
  view.unmount();
  await eventBus.dispatch("globalUserChange", null);
  expect(sent.map((request) => new URL(request.url).pathname)).toEqual(["/api/configs", "/api/configs"]);
});
