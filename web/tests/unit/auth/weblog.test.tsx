import { act, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  ACTION_NAMES,
  ACTION_TABLE,
  WebLogProvider,
  buildUsageEvent,
  createAnalyticsSender,
  isSilentHost,
  lookupAction,
  useWebLog,
  type UsageEvent,
  type WebLogValue,
} from "@/frame/weblog";
import { navigate } from "@/frame/navigation/navigate";
import { eventBus } from "@/services/eventBus";
import { setPath, settle } from "../frame/support";

const DEVICE = { deviceId: "dev-1", version: "1.1.0", osType: "linux", osVersion: "6.1", arch: "x86_64" };

describe("usage-event table", () => {
  it("holds 202 names, each with an id of the pattern", () => {
    expect(ACTION_NAMES).toHaveLength(202);
    expect(ACTION_TABLE.size).toBe(202);
    for (const id of ACTION_TABLE.values())
      expect(id).toMatch(/^webapp_[A-Za-z]+_(click|show|logic|confirm)_[A-Za-z]+$/);
  });

  it.each([
    ["click_signin_signup", "webapp_library_click_login"],
    ["click_user_dropdown_logout", "webapp_library_click_logout"],
    ["click_delete_account_ok", "webapp_libraryProfiles_click_deleteAccountOk"],
    ["click_profiles_sys_lang_change", "webapp_libraryProfiles_logic_systemLang"],
    ["click_profiles_theme_change", "webapp_libraryProfiles_logic_systemTheme"],
    ["click_feedback_submit", "webapp_library_click_feedbackSubmit"],
    ["logic_loginSuccess", "webapp_auth_logic_loginSuccess"],
    ["webapp_addEmail_logic_veriCode", "webapp_addEmail_logic_veriCode"],
    ["click_tts_panel_start", "webapp_reader_click_ttsPanelStart"],
    ["click_reader_headerBar_theme", "webapp_reader_click_headerBarTheme"],
    ["show_share", "webapp_share_show_page"],
    ["logic_libraryFindBooks_AIBookListLoad", "webapp_libraryFindBooks_logic_AIBookListLoad"],
    ["not_in_table", undefined],
    ["constructor", undefined],
  ])("%s → %s", (name, id) => {
    expect(lookupAction(name)).toBe(id);
  });
});

describe("usage events", () => {
  it("carry the common fields, the e-mail without its @ and the device as analytics user", () => {
    const event = buildUsageEvent(
      "webapp_x_click_y",
      { id: "n", action: "click", theme: "dark" },
      { userId: 7, email: "a@b.co" },
      DEVICE,
    );
    expect(event).toEqual({
      event: "webapp_x_click_y",
      userId: "dev-1",
      userProperties: { channel: "pc", palvex_id: "7" },
      properties: {
        id: "n",
        action: "click",
        theme: "dark",
        palvexId: "7",
        uuid: "dev-1",
        platform: "pc",
        channel: "pc",
        email: "a*b.co",
        version: "1.1.0",
        ua: "PC/1.1.0",
        os_type: "linux",
        os_version: "6.1",
        device_arch: "x86_64",
        device_model: "unknown",
        device_brand: "unknown",
      },
    });
  });

  it.each([
    ["quorvel-app.localhost", true],
    ["localhost", false],
  ])("host %s is silent: %s", (host, silent) => {
    expect(isSilentHost(host, ["quorvel-app.localhost"])).toBe(silent);
  });

  it("the analytics client posts JSON without cookies and fails on a refusal", async () => {
    const transport = vi.fn(async () => new Response(null, { status: 503 }));
    const send = createAnalyticsSender("https://127.0.0.1:9/e", transport as typeof fetch);
    await expect(
      send({ event: "e", userId: "u", userProperties: { channel: "pc", palvex_id: null }, properties: {} }),
    ).rejects.toThrow("HTTP 503");
    expect(transport).toHaveBeenCalledWith(
      "https://127.0.0.1:9/e",
      expect.objectContaining({ method: "POST", credentials: "omit" }),
    );
  });
});

describe("WebLogProvider", () => {
  let sent: UsageEvent[];
  let api: WebLogValue;

  function Capture() {
    api = useWebLog();
    return null;
  }

  beforeEach(() => {
    sent = [];
    localStorage.clear();
  });

  function mount(hosts: readonly string[] = []) {
    return render(
      <WebLogProvider
        send={async (event) => void sent.push(event)}
        device={async () => DEVICE}
        webLogHosts={hosts}
      >
        <Capture />
      </WebLogProvider>,
    );
  }

  it("sends show events on path changes, looked-up actions, and follows the user", async () => {
    localStorage.setItem("user", JSON.stringify({ userId: "stored", email: "s@x.io" }));
    setPath("/library/profiles");
    mount();
    await settle(() => sent.length === 1);
    expect(sent[0]).toMatchObject({
      event: "webapp_libraryProfiles_show_page",
      properties: { action: "show", palvexId: "stored" },
    });
    act(() => navigate("/auth"));
    await settle(() => sent.length === 2);
    expect(sent[1]?.event).toBe("webapp_auth_show_page");
    await act(() => eventBus.dispatch("globalUserChange", { userId: "next" }));
    api.logAction("click_profiles_theme_change");
    api.logActionDynamic({ id: "click_profiles_theme_change", theme: "dark" });
    api.logActionDynamic({ id: "unknown_name" });
    api.logAction("webapp_addEmail_logic_veriCode", "success");
    await settle(() => sent.length === 5);
    expect(sent.slice(2).map((e) => [e.event, e.properties.action, e.properties.palvexId])).toEqual([
      ["webapp_libraryProfiles_logic_systemTheme", "click", "next"],
      ["webapp_libraryProfiles_logic_systemTheme", "click", "next"],
      ["webapp_addEmail_logic_veriCode", "success", "next"],
    ]);
    expect(sent[3]?.properties.theme).toBe("dark");
  });

  it("sends nothing on a listed host (decided before the device is read)", () => {
    setPath("/library");
    mount([window.location.hostname]);
    api.logAction("click_signin_signup");
    expect(sent).toEqual([]);
  });

  it("useWebLog outside the provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Capture />)).toThrow("useWebLog must be used within WebLogProvider");
  });
});
