// The frame of the three account dialogs; every step is rendered from the step machine's
// state, and the machine does the work.
import { ArrowLeftOutlined, CheckCircleFilled } from "@ant-design/icons";
import { App, Button, Input, Modal, Typography } from "antd";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { InputRef } from "antd";
import { useTranslation } from "@/frame/i18n";
import { EmailDialogMachine, emailApi, type DialogKind, type DialogState } from "./emailDialogs";
import { passwordAcceptable } from "./rules";

interface Props {
  kind: DialogKind | null;
  email: string;
  log: (id: string, extra?: Record<string, unknown>) => void;
  onClose: () => void;
  onSuccess: () => void;
}

const every = (callback: () => void, ms: number) => {
  const id = window.setInterval(callback, ms);
  return () => window.clearInterval(id);
};

function titleOf(kind: DialogKind, step: DialogState["step"]): [string, string] {
  if (step === "code" || step === "verify") return ["auth_check_inbox", "auth_enter_code"];
  if (step === "reset") return ["auth_reset_password", "auth_reset_password_complete"];
  if (step === "change") return ["auth_change_password", "auth_change_password_hint"];
  if (step === "email") return ["auth_link_email", "auth_link_email_hint"];
  return kind === "linkEmail" || kind === "setPassword"
    ? ["auth_set_password", "auth_set_password_hint"]
    : ["", ""];
}

function PasswordHint({ password }: { password: string }) {
  const { t } = useTranslation();
  const ok = passwordAcceptable(password);
  return (
    <Typography.Text type={ok ? "success" : "secondary"} className="profile-password-hint">
      {ok && <CheckCircleFilled />} {t(ok ? "auth_password_min_length" : "auth_password_hint")}
    </Typography.Text>
  );
}

export function EmailDialog({ kind, email, log, onClose, onSuccess }: Props) {
  const [machine] = useState(() => new Map<DialogKind, EmailDialogMachine>());
  if (kind && !machine.has(kind))
    machine.set(kind, new EmailDialogMachine(kind, email, { api: emailApi, log, every }));
  const current = kind ? (machine.get(kind) ?? null) : null;
  return current ? <Dialog machine={current} onClose={onClose} onSuccess={onSuccess} /> : null;
}

function Dialog({
  machine,
  onClose,
  onSuccess,
}: {
  machine: EmailDialogMachine;
  onClose: () => void;
  onSuccess: () => void;
}) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const state = useSyncExternalStore(machine.subscribe, machine.getState);
  const first = useRef<InputRef>(null);

  useEffect(() => {
    machine.open();
    return () => machine.close();
  }, [machine]);

  useEffect(() => {
    const timer = window.setTimeout(() => first.current?.focus(), 100);
    return () => window.clearTimeout(timer);
  }, [state.step]);

  useEffect(() => {
    if (!state.done) return;
    void message.success(t(state.done));
    onSuccess();
    onClose();
  }, [state.done, message, onClose, onSuccess, t]);

  const [title, hint] = titleOf(machine.kind, state.step);
  const codeStep = state.step === "code" || state.step === "verify";
  const passwordStep = state.step === "password" || state.step === "change" || state.step === "reset";
  const firstStep =
    (machine.kind === "setPassword" && state.step === "password") ||
    (machine.kind === "changePassword" && state.step === "change") ||
    (machine.kind === "linkEmail" && state.step === "email");
  const primaryLabel =
    state.step === "change" || state.step === "reset"
      ? "common_save"
      : state.step === "code"
        ? "common_done"
        : "auth_continue_btn";
  const submit = () => void machine.primary();

  return (
    <Modal
      open
      width={520}
      footer={null}
      mask={{ closable: false }}
      onCancel={onClose}
      closable={{ "aria-label": t("common_close") }}
    >
      {!firstStep && (
        <Button
          type="text"
          icon={<ArrowLeftOutlined />}
          aria-label={t("common_back")}
          onClick={() => machine.back()}
        />
      )}
      <Typography.Title level={4}>{t(title)}</Typography.Title>
      <Typography.Paragraph type="secondary">
        {codeStep ? t(hint, { email: state.email }) : t(hint)}
      </Typography.Paragraph>
      <form
        className="profile-email-form"
        onSubmit={(event) => {
          event.preventDefault();
          submit();
        }}
      >
        {state.step === "email" && (
          <Input
            ref={first}
            allowClear
            placeholder={t("profile_email")}
            value={state.email}
            onChange={(event) => machine.setField("email", event.target.value)}
          />
        )}
        {state.step === "password" && <Input value={state.email} readOnly />}
        {state.step === "change" && (
          <>
            <Input.Password
              ref={first}
              placeholder={t("auth_current_password")}
              value={state.currentPassword}
              onChange={(event) => machine.setField("currentPassword", event.target.value)}
            />
            <Button type="link" loading={state.sending} onClick={() => void machine.forgot()}>
              {t("auth_forgot_current_password")}
            </Button>
          </>
        )}
        {passwordStep && (
          <>
            <Input.Password
              ref={state.step === "change" ? undefined : first}
              placeholder={t(state.step === "password" ? "auth_set_password" : "auth_new_password")}
              value={state.password}
              onChange={(event) => machine.setField("password", event.target.value)}
            />
            <PasswordHint password={state.password} />
          </>
        )}
        {codeStep && (
          <>
            <Input
              ref={first}
              maxLength={6}
              value={state.code}
              onChange={(event) => machine.setField("code", event.target.value)}
            />
            <Button
              type="link"
              disabled={!machine.canResend()}
              loading={state.sending}
              onClick={() => void machine.resend()}
            >
              {state.sending
                ? t("common_sending")
                : state.countdown > 0
                  ? `${t("auth_resend_code")} (${state.countdown}s)`
                  : t("auth_resend_code")}
            </Button>
          </>
        )}
        {state.error && <Typography.Text type="danger">{t(state.error)}</Typography.Text>}
        <Button type="primary" htmlType="submit" block loading={state.busy} disabled={!machine.canContinue()}>
          {t(primaryLabel)}
        </Button>
      </form>
    </Modal>
  );
}
