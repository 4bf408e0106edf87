import { describe, expect, it, vi } from "vitest";
import { EmailDialogMachine, type DialogKind, type EmailApi } from "@/app/library/profiles/emailDialogs";

const HEX64 = /^[0-9a-f]{64}$/;

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Answers = Partial<Record<keyof EmailApi, (...args: any[]) => unknown>>;

function setup(kind: DialogKind, api: Answers = {}) {
  const logs: Array<[string, unknown]> = [];
  const ticks: Array<() => void> = [];
  const calls: Array<[string, unknown[]]> = [];
  const record =
    (name: string, answer: (...args: unknown[]) => unknown) =>
    (...args: unknown[]) => {
      calls.push([name, args]);
      return Promise.resolve().then(() => answer(...args));
    };
  let challenge = 0;
  const full = {
    check: record("check", () => ({ userType: "NEW_USER" })),
    sendCode: record("sendCode", () => ({ challengeId: `c${++challenge}`, expireIn: 30 })),
    verifyCode: record("verifyCode", () => ({ verifyToken: "vt" })),
    setPassword: record("setPassword", () => null),
    changePassword: record("changePassword", () => null),
    resetPassword: record("resetPassword", () => null),
    bind: record("bind", () => null),
    ...Object.fromEntries(Object.entries(api).map(([name, fn]) => [name, record(name, fn)])),
  } as EmailApi;
  const machine = new EmailDialogMachine(kind, "me@mail.example", {
    api: full,
    log: (id, extra) => logs.push([id, extra?.result]),
    every: (tick) => {
      ticks.push(tick);
      return () => ticks.splice(ticks.indexOf(tick), 1);
    },
  });
  machine.open();
  return { machine, logs, calls, tick: () => [...ticks].forEach((t) => t()), ticks };
}

const reject = (code: unknown) => () => Promise.reject({ code, message: "m" });

describe("set password", () => {
  it("password → code → set: hashes only, events and the success text", async () => {
    const s = setup("setPassword");
    s.machine.setField("password", "short");
    expect(s.machine.canContinue()).toBe(false);
    s.machine.setField("password", "long enough");
    await s.machine.primary();
    expect(s.machine.getState()).toMatchObject({ step: "code", challengeId: "c1", countdown: 30 });
    s.machine.setField("code", "1234567");
    expect(s.machine.getState().code).toBe("123456");
    await s.machine.primary();
    expect(s.machine.getState().done).toBe("auth_password_set_success");
    const [, [hash, token]] = s.calls.find(([name]) => name === "setPassword")!;
    expect(hash).toMatch(HEX64);
    expect(token).toBe("vt");
    expect(JSON.stringify(s.calls)).not.toContain("long enough");
    expect(s.logs).toEqual([
      ["webapp_setPassword_show_page", undefined],
      ["webapp_setPassword_click_passwordContinue", undefined],
      ["webapp_setPassword_show_veriCode", undefined],
      ["webapp_setPassword_logic_veriCode", "success"],
      ["webapp_libraryProfiles_show_PasswordSet", undefined],
    ]);
  });

  it("a failure to set shows its text; back forgets code and challenge", async () => {
    const s = setup("setPassword", { setPassword: reject(1) });
    s.machine.setField("password", "long enough");
    await s.machine.primary();
    s.machine.setField("code", "1");
    await s.machine.primary();
    expect(s.machine.getState()).toMatchObject({ error: "auth_password_setting_failed", done: null });
    s.machine.back();
    expect(s.machine.getState()).toMatchObject({ step: "password", code: "", challengeId: null });
  });
});

describe("send-code failures", () => {
  it.each([
    [200017, "auth_daily_limit_send", "failLimit"],
    ["200016", "common_too_many_requests", "failLimit"],
    [500, "auth_send_code_failed", "fail"],
  ])("code %j shows %s; a resend records %s", async (code, message, result) => {
    let sends = 0;
    const s = setup("setPassword", {
      sendCode: () => (++sends === 1 ? { challengeId: "c1", expireIn: 2 } : Promise.reject({ code })),
    });
    s.machine.setField("password", "long enough");
    await s.machine.primary();
    expect(s.machine.canResend()).toBe(false);
    s.tick();
    s.tick();
    expect(s.ticks).toHaveLength(0);
    await s.machine.resend();
    expect(s.machine.getState()).toMatchObject({ step: "code", error: message });
    expect(s.logs.at(-1)).toEqual(["webapp_setPassword_click_resendCode", result]);
    const first = setup("setPassword", { sendCode: reject(code) });
    first.machine.setField("password", "long enough");
    await first.machine.primary();
    expect(first.machine.getState()).toMatchObject({ step: "password", error: message });
  });

  it("an answer without a challenge shows the send failure; resend waits for the countdown", async () => {
    const s = setup("setPassword", { sendCode: () => ({ expireIn: 5 }) });
    s.machine.setField("password", "long enough");
    await s.machine.primary();
    expect(s.machine.getState().error).toBe("auth_send_code_failed");
    const ok = setup("setPassword", { sendCode: () => ({ challengeId: "x" }) });
    ok.machine.setField("password", "long enough");
    await ok.machine.primary();
    expect(ok.machine.getState().countdown).toBe(60);
    expect(ok.machine.canResend()).toBe(false);
    ok.tick();
    expect(ok.machine.getState().countdown).toBe(59);
  });
});

describe("verify failures", () => {
  it.each([
    [200014, "auth_code_expired", "timeout", true],
    ["200015", "auth_too_many_attempts", "failLimit", true],
    [200013, "auth_invalid_code", "fail", false],
  ])("code %j shows %s, records %s, new code requested: %s", async (code, message, result, resend) => {
    let sends = 0;
    const s = setup("linkEmail", {
      verifyCode: reject(code),
      sendCode: () => ({ challengeId: `c${++sends}`, expireIn: sends === 1 ? 30 : 45 }),
    });
    s.machine.setField("email", "new@mail.example");
    await s.machine.primary();
    s.machine.setField("password", "long enough");
    await s.machine.primary();
    s.machine.setField("code", "111111");
    await s.machine.primary();
    expect(s.machine.getState()).toMatchObject({
      error: message,
      challengeId: resend ? "c2" : "c1",
      countdown: resend ? 45 : 30,
    });
    expect(s.logs).toContainEqual(["webapp_addEmail_logic_veriCode", result]);
  });

  it("an answer without a verify token shows the verification failure", async () => {
    const s = setup("changePassword", { verifyCode: () => ({}) });
    await s.machine.forgot();
    s.machine.setField("code", "1");
    await s.machine.primary();
    expect(s.machine.getState()).toMatchObject({ step: "verify", error: "auth_verification_failed" });
  });
});

describe("change password", () => {
  it.each([
    [200022, "auth_daily_limit_attempts", "fail"],
    ["200018", "auth_incorrect_password", "oldWrong"],
    [7, "auth_update_failed", "fail"],
  ])("refusal %j shows %s and records %s", async (code, message, result) => {
    const s = setup("changePassword", { changePassword: reject(code) });
    s.machine.setField("currentPassword", "old secret");
    s.machine.setField("password", "new secret");
    await s.machine.primary();
    expect(s.machine.getState()).toMatchObject({ step: "change", error: message });
    expect(s.logs.at(-1)).toEqual(["webapp_changePassword_click_save", result]);
  });

  it("saves both passwords hashed", async () => {
    const s = setup("changePassword");
    s.machine.setField("currentPassword", "   ");
    s.machine.setField("password", "new secret");
    expect(s.machine.canContinue()).toBe(false);
    s.machine.setField("currentPassword", "old secret");
    await s.machine.primary();
    const [, args] = s.calls.find(([name]) => name === "changePassword")!;
    expect(args.every((hash) => HEX64.test(String(hash)))).toBe(true);
    expect(s.machine.getState().done).toBe("auth_password_update_success");
    expect(s.logs.slice(-2)).toEqual([
      ["webapp_changePassword_click_save", "success"],
      ["webapp_libraryProfiles_show_PasswordChanged", undefined],
    ]);
  });

  it("forgot → verify → reset, and back through the steps", async () => {
    const s = setup("changePassword");
    s.machine.setField("password", "typed before");
    await s.machine.forgot();
    expect(s.calls[0]).toEqual(["sendCode", ["me@mail.example", "RESET_PASSWORD_LOGIN"]]);
    expect(s.machine.getState().step).toBe("verify");
    s.machine.setField("code", "1");
    await s.machine.primary();
    expect(s.machine.getState()).toMatchObject({ step: "reset", password: "", verifyToken: "vt" });
    s.machine.back();
    expect(s.machine.getState().step).toBe("verify");
    s.machine.back();
    expect(s.machine.getState()).toMatchObject({ step: "change", challengeId: null });
    const again = setup("changePassword", { resetPassword: reject(1) });
    await again.machine.forgot();
    again.machine.setField("code", "1");
    await again.machine.primary();
    again.machine.setField("password", "brand new one");
    await again.machine.primary();
    expect(again.machine.getState().error).toBe("auth_update_failed");
    expect(again.logs.map(([id]) => id)).toEqual([
      "webapp_changePassword_show_page",
      "webapp_changePassword_click_forget",
      "webapp_changePassword_show_veriCode",
      "webapp_changePassword_logic_veriCode",
      "webapp_changePassword_show_reset",
    ]);
  });
});

describe("link e-mail", () => {
  it.each([
    [{ check: () => ({ userType: "OLD_USER" }) }, "auth_email_already_linked"],
    [{ check: () => undefined }, "auth_email_verify_failed"],
    [{ check: reject(1) }, "auth_email_verify_failed"],
  ])("a check that gives %o shows %s", async (api, message) => {
    const s = setup("linkEmail", api as Answers);
    s.machine.setField("email", " new@mail.example ");
    await s.machine.primary();
    expect(s.machine.getState()).toMatchObject({ step: "email", error: message });
    expect(s.logs.at(-1)).toEqual(["webapp_addEmail_click_emailContinue", "fail"]);
  });

  it("links with the code sent and the hashed password; closing forgets everything", async () => {
    const bind = vi.fn(() => null);
    const s = setup("linkEmail", { bind });
    s.machine.setField("email", "a@b");
    expect(s.machine.canContinue()).toBe(false);
    s.machine.setField("email", " new@mail.example ");
    await s.machine.primary();
    s.machine.setField("password", "long enough");
    await s.machine.primary();
    s.machine.setField("code", "424242");
    await s.machine.primary();
    expect(s.calls.find(([name]) => name === "verifyCode")?.[1]).toEqual([
      "new@mail.example",
      "424242",
      "c1",
      "BIND_EMAIL",
    ]);
    expect(bind).toHaveBeenCalledWith("new@mail.example", "vt", expect.stringMatching(HEX64));
    expect(s.machine.getState().done).toBe("auth_email_linked_success");
    s.machine.close();
    expect(s.machine.getState()).toMatchObject({
      step: "email",
      email: "",
      password: "",
      challengeId: null,
      countdown: 0,
    });
  });
});
