// The step machines of the three account dialogs (set password, change or reset password, link
// an e-mail address): one pattern of a code sent by e-mail, exchanged for a one-time verify
// token, then the change itself. Passwords leave the page only as their SHA-256.
import { httpClient } from "@/services/httpClient";
import {
  changePasswordFailure,
  codeAcceptable,
  countdownStart,
  emailAcceptable,
  hashPassword,
  passwordAcceptable,
  sendCodeFailure,
  verifyFailure,
  type UsageResult,
} from "./rules";

export type Scene = "SET_PASSWORD" | "RESET_PASSWORD_LOGIN" | "BIND_EMAIL";
export type DialogKind = "setPassword" | "changePassword" | "linkEmail";
export type DialogStep = "password" | "code" | "change" | "verify" | "reset" | "email";

export interface EmailApi {
  check(email: string): Promise<{ userType?: unknown } | undefined>;
  sendCode(email: string, scene: Scene): Promise<{ challengeId?: unknown; expireIn?: unknown } | undefined>;
  verifyCode(
    email: string,
    code: string,
    challengeId: string,
    scene: Scene,
  ): Promise<{ verifyToken?: unknown } | undefined>;
  setPassword(newPassword: string, verifyToken: string): Promise<unknown>;
  changePassword(oldPassword: string, newPassword: string): Promise<unknown>;
  resetPassword(email: string, verifyToken: string, newPassword: string): Promise<unknown>;
  bind(email: string, verifyToken: string, password: string): Promise<unknown>;
}

const QUIET = { skipGlobalBusinessError: true } as const;

function post<T>(path: string, body: Record<string, unknown>): Promise<T> {
  return httpClient.post<{ data?: T }>(path, body, QUIET).then((envelope) => envelope.data as T);
}

export const emailApi: EmailApi = {
  check: (email) => post("/api/users/email/check", { email }),
  sendCode: (email, scene) => post("/api/users/email/sendCode", { email, scene }),
  verifyCode: (email, code, challengeId, scene) =>
    post("/api/users/email/verifyCode", { email, code, challengeId, scene }),
  setPassword: (newPassword, verifyToken) =>
    post("/api/users/email/setPassword", { newPassword, verifyToken }),
  changePassword: (oldPassword, newPassword) =>
    post("/api/users/email/changePasswordLogin", { oldPassword, newPassword }),
  resetPassword: (email, verifyToken, newPassword) =>
    post("/api/users/email/resetPasswordLogin", { email, verifyToken, newPassword }),
  bind: (email, verifyToken, password) => post("/api/users/email/bind", { email, verifyToken, password }),
};

export interface DialogState {
  step: DialogStep;
  email: string;
  password: string;
  currentPassword: string;
  code: string;
  challengeId: string | null;
  verifyToken: string | null;
  countdown: number;
  sending: boolean;
  busy: boolean;
  /** Message key shown under the step, or none. */
  error: string | null;
  /** Message key of the success toast once the dialog has done its work. */
  done: string | null;
}

export interface DialogDeps {
  api: EmailApi;
  log: (id: string, extra?: Record<string, unknown>) => void;
  /** Calls back once a second until cancelled. */
  every: (callback: () => void, ms: number) => () => void;
}

const PREFIX: Record<DialogKind, string> = {
  setPassword: "webapp_setPassword_",
  changePassword: "webapp_changePassword_",
  linkEmail: "webapp_addEmail_",
};

const FIRST_STEP: Record<DialogKind, DialogStep> = {
  setPassword: "password",
  changePassword: "change",
  linkEmail: "email",
};

const SCENE: Record<DialogKind, Scene> = {
  setPassword: "SET_PASSWORD",
  changePassword: "RESET_PASSWORD_LOGIN",
  linkEmail: "BIND_EMAIL",
};

function text(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

export class EmailDialogMachine {
  private state: DialogState;
  private readonly listeners = new Set<() => void>();
  private stopCountdown: (() => void) | null = null;

  constructor(
    readonly kind: DialogKind,
    private readonly accountEmail: string,
    private readonly deps: DialogDeps,
  ) {
    this.state = this.initial();
  }

  private initial(): DialogState {
    return {
      step: FIRST_STEP[this.kind],
      email: this.kind === "linkEmail" ? "" : this.accountEmail,
      password: "",
      currentPassword: "",
      code: "",
      challengeId: null,
      verifyToken: null,
      countdown: 0,
      sending: false,
      busy: false,
      error: null,
      done: null,
    };
  }

  getState = (): DialogState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<DialogState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private log(name: string, result?: UsageResult): void {
    this.deps.log(
      name.startsWith("webapp_") ? name : PREFIX[this.kind] + name,
      result ? { result } : undefined,
    );
  }

  open(): void {
    this.close();
    this.log("show_page");
  }

  /** Forgets every field, the step, the challenge, the token and the countdown. */
  close(): void {
    this.stopCountdown?.();
    this.stopCountdown = null;
    this.state = this.initial();
    for (const listener of [...this.listeners]) listener();
  }

  setField(field: "email" | "password" | "currentPassword" | "code", value: string): void {
    this.set({ [field]: field === "code" ? value.slice(0, 6) : value, error: null });
  }

  /** Whether the step's main button may be pressed. */
  canContinue(): boolean {
    const s = this.state;
    if (s.busy) return false;
    switch (s.step) {
      case "email":
        return emailAcceptable(s.email.trim());
      case "password":
        return passwordAcceptable(s.password) && s.email !== "";
      case "code":
      case "verify":
        return codeAcceptable(s.code);
      case "change":
        return s.currentPassword.trim() !== "" && passwordAcceptable(s.password);
      case "reset":
        return s.verifyToken !== null && passwordAcceptable(s.password);
    }
  }

  canResend(): boolean {
    return this.state.countdown <= 0 && !this.state.sending;
  }

  private startCountdown(expireIn: unknown): void {
    this.stopCountdown?.();
    this.set({ countdown: countdownStart(expireIn) });
    const stop = this.deps.every(() => {
      const next = this.state.countdown - 1;
      this.set({ countdown: Math.max(0, next) });
      if (next <= 0) {
        stop();
        if (this.stopCountdown === stop) this.stopCountdown = null;
      }
    }, 1000);
    this.stopCountdown = stop;
  }

  /** Sends a code for the dialog's scene; true when a challenge came back. */
  private async sendCode(): Promise<{ ok: boolean; result: UsageResult }> {
    this.set({ sending: true, error: null });
    try {
      const data = await this.deps.api.sendCode(this.state.email.trim(), SCENE[this.kind]);
      const challengeId = text(data?.challengeId);
      if (!challengeId) {
        this.set({ sending: false, error: "auth_send_code_failed" });
        return { ok: false, result: "fail" };
      }
      this.set({ sending: false, challengeId, code: "" });
      this.startCountdown(data?.expireIn);
      return { ok: true, result: "success" };
    } catch (error) {
      const failure = sendCodeFailure(error);
      this.set({ sending: false, error: failure.message });
      return { ok: false, result: failure.result };
    }
  }

  async resend(): Promise<void> {
    if (!this.canResend()) return;
    const sent = await this.sendCode();
    this.log("click_resendCode", sent.result);
  }

  /** Verifies the code; the verify token, or null with the failure shown. */
  private async verify(): Promise<string | null> {
    const { challengeId } = this.state;
    if (!challengeId) {
      this.set({ error: "auth_resend_verification" });
      return null;
    }
    try {
      const data = await this.deps.api.verifyCode(
        this.state.email.trim(),
        this.state.code.trim(),
        challengeId,
        SCENE[this.kind],
      );
      const token = text(data?.verifyToken);
      this.log("logic_veriCode", token ? "success" : "fail");
      if (!token) this.set({ error: "auth_verification_failed" });
      return token;
    } catch (error) {
      const failure = verifyFailure(error);
      this.log("logic_veriCode", failure.result);
      if (failure.resend) await this.sendCode();
      this.set({ error: failure.message });
      return null;
    }
  }

  private async busyWith(work: () => Promise<void>): Promise<void> {
    if (!this.canContinue()) return;
    this.set({ busy: true, error: null });
    try {
      await work();
    } finally {
      this.set({ busy: false });
    }
  }

  private async toCodeStep(step: "code" | "verify", event: string): Promise<void> {
    const sent = await this.sendCode();
    if (event) this.log(event);
    if (!sent.ok) return;
    this.set({ step });
    this.log("show_veriCode");
  }

  private finish(success: string, event: string): void {
    this.stopCountdown?.();
    this.stopCountdown = null;
    this.log(event);
    this.set({ done: success });
  }

  /** The step's main button: continue, save or done. */
  primary(): Promise<void> {
    return this.busyWith(async () => {
      const s = this.state;
      switch (`${this.kind}:${s.step}`) {
        case "setPassword:password":
        case "linkEmail:password":
          return this.toCodeStep("code", "click_passwordContinue");
        case "setPassword:code":
          return this.completeSetPassword();
        case "linkEmail:email":
          return this.checkEmail();
        case "linkEmail:code":
          return this.completeLink();
        case "changePassword:change":
          return this.changePassword();
        case "changePassword:verify":
          return this.verifyForReset();
        case "changePassword:reset":
          return this.resetPassword();
      }
    });
  }

  private async completeSetPassword(): Promise<void> {
    const token = await this.verify();
    if (!token) return;
    try {
      await this.deps.api.setPassword(await hashPassword(this.state.password), token);
    } catch {
      this.set({ error: "auth_password_setting_failed" });
      return;
    }
    this.finish("auth_password_set_success", "webapp_libraryProfiles_show_PasswordSet");
  }

  private async checkEmail(): Promise<void> {
    const email = this.state.email.trim();
    let userType: unknown;
    try {
      const data = await this.deps.api.check(email);
      if (!data) throw new Error("no data");
      userType = data.userType;
    } catch {
      this.log("click_emailContinue", "fail");
      this.set({ error: "auth_email_verify_failed" });
      return;
    }
    if (userType !== "NEW_USER") {
      this.log("click_emailContinue", "fail");
      this.set({ error: "auth_email_already_linked" });
      return;
    }
    this.log("click_emailContinue", "success");
    this.set({ email, step: "password" });
  }

  private async completeLink(): Promise<void> {
    const token = await this.verify();
    if (!token) return;
    try {
      await this.deps.api.bind(this.state.email.trim(), token, await hashPassword(this.state.password));
    } catch {
      this.set({ error: "auth_linking_failed" });
      return;
    }
    this.finish("auth_email_linked_success", "webapp_libraryProfiles_show_emailAdded");
  }

  private async changePassword(): Promise<void> {
    const [oldHash, newHash] = await Promise.all([
      hashPassword(this.state.currentPassword),
      hashPassword(this.state.password),
    ]);
    try {
      await this.deps.api.changePassword(oldHash, newHash);
    } catch (error) {
      const failure = changePasswordFailure(error);
      this.log("click_save", failure.result);
      this.set({ error: failure.message });
      return;
    }
    this.log("click_save", "success");
    this.finish("auth_password_update_success", "webapp_libraryProfiles_show_PasswordChanged");
  }

  /** The "forgot current password" link: a code for a reset, then the verify step. */
  async forgot(): Promise<void> {
    if (this.kind !== "changePassword" || this.state.step !== "change" || this.state.sending) return;
    this.log("click_forget");
    await this.toCodeStep("verify", "");
  }

  private async verifyForReset(): Promise<void> {
    const token = await this.verify();
    if (!token) return;
    this.set({ verifyToken: token, password: "", step: "reset" });
    this.log("show_reset");
  }

  private async resetPassword(): Promise<void> {
    const token = this.state.verifyToken;
    if (!token) return;
    try {
      await this.deps.api.resetPassword(
        this.state.email.trim(),
        token,
        await hashPassword(this.state.password),
      );
    } catch {
      this.set({ error: "auth_update_failed" });
      return;
    }
    this.log("click_resetDone");
    this.finish("auth_password_update_success", "webapp_libraryProfiles_show_PasswordChanged");
  }

  back(): void {
    const forgetCode = { code: "", challengeId: null, error: null };
    switch (`${this.kind}:${this.state.step}`) {
      case "setPassword:code":
        this.set({ ...forgetCode, step: "password" });
        return;
      case "linkEmail:code":
        this.set({ ...forgetCode, step: "password" });
        return;
      case "linkEmail:password":
        this.set({ password: "", error: null, step: "email" });
        return;
      case "changePassword:verify":
        this.set({ ...forgetCode, step: "change" });
        return;
      case "changePassword:reset":
        this.set({ error: null, step: "verify" });
        return;
    }
  }
}
