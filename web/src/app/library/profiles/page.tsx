// The account and settings page: the account rows (or a sign-in prompt for a guest), the
// general settings and, outside the CN market, the connection entry. User texts render as text.
import { App, Button, Input, Modal, Select, Typography } from "antd";
import { useCallback, useEffect, useRef, useState } from "react";
import { appVersion } from "@/bridge";
import { useEnv } from "@/frame/env";
import { useTranslation } from "@/frame/i18n";
import { navigate } from "@/frame/navigation/navigate";
import { useTheme, type ThemeMode } from "@/frame/theme";
import { DesktopUpdateEntry } from "@/frame/update";
import { useWebLog } from "@/frame/weblog";
import { useAuth } from "@/services/auth";
import { packageDescription } from "@/services/config";
import { serviceRegion } from "@/services/serviceRegion";
import { cropAvatar } from "./avatarCrop";
import { AvatarCropDialog } from "./AvatarCropDialog";
import { EmailDialog } from "./EmailDialog";
import type { DialogKind } from "./emailDialogs";
import { updateProfile } from "./profileApi";
import {
  AVATAR_ACCEPT,
  emailBindStateOf,
  isAvatarType,
  isSignedIn,
  nicknameError,
  NICKNAME_MAX,
  profileLayout,
  type CropState,
  type ProfileUser,
} from "./rules";
import "./profiles.css";

export const LANGUAGE_OPTIONS = [
  { value: "en", label: "English" },
  { value: "es", label: "Español" },
  { value: "fr", label: "Français" },
  { value: "ja", label: "日本語" },
  { value: "ko", label: "한국어" },
  { value: "zh-CN", label: "中文（简体）" },
  { value: "zh-TW", label: "中文（繁体）" },
  { value: "hi", label: "हिन्दी" },
  { value: "ru", label: "Русский" },
] as const;

const THEMES: readonly [ThemeMode, string][] = [
  ["light", "reader_theme_light"],
  ["dark", "reader_theme_dark"],
  ["auto", "reader_theme_follow_system"],
];

function textOf(value: unknown): string {
  return typeof value === "string" ? value : typeof value === "number" ? String(value) : "";
}

function Row({ label, children }: { label: string; children?: React.ReactNode }) {
  return (
    <div className="profile-row">
      <span className="profile-row-label">{label}</span>
      <span className="profile-row-value">{children}</span>
    </div>
  );
}

// A whole row that acts as one button (Enter activates it as a click does).
function ButtonRow({
  label,
  onActivate,
  children,
}: {
  label: string;
  onActivate: () => void;
  children?: React.ReactNode;
}) {
  return (
    <div
      className="profile-row profile-row-button"
      role="button"
      tabIndex={0}
      onClick={onActivate}
      onKeyDown={(event) => event.key === "Enter" && onActivate()}
    >
      <span className="profile-row-label">{label}</span>
      {children}
    </div>
  );
}

function useRunningVersion(): string {
  const [version, setVersion] = useState(packageDescription.version);
  useEffect(() => {
    let active = true;
    appVersion()
      .then((found) => {
        if (active && found) setVersion(found);
      })
      .catch(() => undefined);
    return () => {
      active = false;
    };
  }, []);
  return version;
}

export default function ProfilesPage() {
  const { t, i18n } = useTranslation();
  const { message } = App.useApp();
  const { token, isGuest, user, getUserInfo, updateProfile: applyProfile } = useAuth();
  const { serviceRegion: region } = useEnv();
  const { themeMode, updateThemeMode } = useTheme();
  const { logAction, logActionDynamic } = useWebLog();
  const version = useRunningVersion();
  const profile = user as ProfileUser | null;
  const signedIn = isSignedIn(token, isGuest, profile);
  const layout = profileLayout(signedIn, profile, region.region);
  const bindState = emailBindStateOf(profile);
  const nickname = textOf(profile?.nickname);
  const email = textOf(profile?.email);

  const [cropFile, setCropFile] = useState<File | null>(null);
  const [uploading, setUploading] = useState(false);
  const [nicknameOpen, setNicknameOpen] = useState(false);
  const [nicknameDraft, setNicknameDraft] = useState("");
  const [nicknameProblem, setNicknameProblem] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [dialog, setDialog] = useState<DialogKind | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const nicknameInput = useRef<HTMLInputElement | null>(null);

  useEffect(() => {
    if (signedIn) getUserInfo().catch(() => undefined);
  }, [signedIn, getUserInfo]);

  const log = useCallback(
    (id: string, extra?: Record<string, unknown>) => logActionDynamic({ id, ...extra }),
    [logActionDynamic],
  );

  const applyReturned = async (data: Record<string, unknown> | null, fallback: Record<string, unknown>) => {
    if (data) applyProfile(data);
    else if (Object.keys(fallback).length > 0) applyProfile(fallback);
    else await getUserInfo();
  };

  const pickAvatar = () => {
    if (!uploading) picker.current?.click();
  };
  const onPicked = (file: File | undefined) => {
    if (!file || uploading) return;
    if (!isAvatarType(file.type)) {
      void message.error(t("profile_avatar_format_invalid"));
      return;
    }
    setCropFile(file);
  };
  const confirmCrop = async (state: CropState) => {
    if (!cropFile) return;
    setUploading(true);
    try {
      const avatar = await cropAvatar(cropFile, state);
      await applyReturned(await updateProfile({ avatar }), {});
      void message.success(t("common_submit_success"));
      setCropFile(null);
    } catch (error) {
      console.error("avatar update failed", error);
    } finally {
      setUploading(false);
    }
  };

  const openNickname = () => {
    setNicknameDraft(nickname.trim());
    setNicknameProblem(null);
    setNicknameOpen(true);
    window.setTimeout(() => nicknameInput.current?.focus(), 100);
  };
  const saveNickname = async () => {
    const problem = nicknameError(nicknameDraft);
    setNicknameProblem(problem);
    if (problem) return;
    const value = nicknameDraft.trim();
    setSaving(true);
    try {
      await applyReturned(await updateProfile({ nickname: value }), { nickname: value });
      void message.success(t("common_submit_success"));
      setNicknameOpen(false);
    } catch (error) {
      console.error("nickname update failed", error);
    } finally {
      setSaving(false);
    }
  };

  const openDialog = (kind: DialogKind, event: string) => {
    logAction(event);
    setDialog(kind);
  };
  const closeDialog = useCallback(() => setDialog(null), []);
  const dialogDone = useCallback(() => {
    getUserInfo().catch(() => undefined);
  }, [getUserInfo]);

  const confirmDelete = () => {
    Modal.confirm({
      title: t("profile_delete_account"),
      content: t("profile_delete_account_confirm"),
      okButtonProps: { danger: true },
      onOk: () => {
        // The desktop sign-in offers no account deletion; nothing claims one happened.
        logAction("click_delete_account_ok");
      },
    });
  };

  const changeLanguage = (lang: string) => {
    i18n.changeLanguage(lang).catch((error: unknown) => console.error("language change failed", error));
    logActionDynamic({ id: "click_profiles_sys_lang_change", lang });
  };

  const copyReaderId = async (readerId: string) => {
    try {
      await navigator.clipboard.writeText(readerId);
      void message.success(t("common_copied"));
    } catch (error) {
      console.error("copy failed", error);
    }
  };

  return (
    <main className="profile-page">
      <Typography.Title level={3}>{t("nav_settings")}</Typography.Title>
      <section className="profile-section">
        <Typography.Title level={5}>{t("profile_section_account")}</Typography.Title>
        {layout.loginPrompt && (
          <Row label={t("profile_login_prompt")}>
            <Button
              type="primary"
              onClick={() => {
                logActionDynamic({ id: "click_signin_signup", source: "settings" });
                navigate("/auth");
              }}
            >
              {t("nav_sign_in_up")}
            </Button>
          </Row>
        )}
        {layout.accountRows?.map((row) => {
          switch (row) {
            case "avatar":
              return (
                <ButtonRow key={row} label={t("profile_avatar")} onActivate={pickAvatar}>
                  {textOf(profile?.avatar) ? (
                    <img className="profile-avatar" src={textOf(profile?.avatar)} alt="" />
                  ) : (
                    <span className="profile-avatar profile-avatar-empty" />
                  )}
                </ButtonRow>
              );
            case "nickname":
              return (
                <ButtonRow key={row} label={t("profile_nickname")} onActivate={openNickname}>
                  <span className="profile-row-value profile-nickname">{nickname}</span>
                </ButtonRow>
              );
            case "email":
              return (
                <Row key={row} label={t("profile_email")}>
                  {bindState === "NOT_BIND" ? (
                    <Button onClick={() => openDialog("linkEmail", "webapp_libraryProfiles_click_linkEmail")}>
                      {t("auth_not_linked")}
                    </Button>
                  ) : (
                    <span className="profile-email">{email}</span>
                  )}
                </Row>
              );
            case "password":
              return (
                <Row key={row} label={t("auth_password_label")}>
                  {bindState === "BOUND" ? (
                    <Button
                      onClick={() =>
                        openDialog("changePassword", "webapp_libraryProfiles_click_changePassword")
                      }
                    >
                      {t("common_change")}
                    </Button>
                  ) : (
                    <Button
                      onClick={() =>
                        email && openDialog("setPassword", "webapp_libraryProfiles_click_setPassword")
                      }
                    >
                      {t("common_create")}
                    </Button>
                  )}
                </Row>
              );
            case "delete":
              return (
                <Row key={row} label={t("profile_delete_account")}>
                  <Button danger onClick={confirmDelete}>
                    {t("common_delete")}
                  </Button>
                </Row>
              );
          }
        })}
      </section>

      <section className="profile-section">
        <Typography.Title level={5}>{t("profile_section_general")}</Typography.Title>
        <Row label={t("profile_interface_theme")}>
          {THEMES.map(([mode, label]) => (
            <Button
              key={mode}
              aria-pressed={themeMode === mode}
              type={themeMode === mode ? "primary" : "default"}
              onClick={() => {
                logActionDynamic({ id: "click_profiles_theme_change", theme: mode });
                updateThemeMode(mode);
              }}
            >
              {t(label)}
            </Button>
          ))}
        </Row>
        <Row label={t("profile_system_language")}>
          <Select
            style={{ width: 200 }}
            value={i18n.resolvedLanguage ?? i18n.language}
            options={LANGUAGE_OPTIONS.map((option) => ({ ...option }))}
            onChange={changeLanguage}
          />
        </Row>
        <Row label={t("desktop_update_title")}>
          <DesktopUpdateEntry runningVersion={version} />
        </Row>
      </section>

      {layout.connections && (
        <section className="profile-section">
          <Typography.Title level={5}>{t("profile_section_connections")}</Typography.Title>
          <Row label="Google Drive">
            <img className="profile-drive-icon" src="/googleDrive.svg" alt="" />
            <Button
              onClick={() =>
                serviceRegion.openProfiles().catch((error: unknown) => void message.error(String(error)))
              }
            >
              {t("auth_link_account")}
            </Button>
          </Row>
        </section>
      )}

      {layout.readerId && (
        <footer className="profile-footer">
          <Button type="text" onClick={() => void copyReaderId(layout.readerId as string)}>
            {layout.readerId}
          </Button>
        </footer>
      )}

      <input
        ref={picker}
        type="file"
        hidden
        accept={AVATAR_ACCEPT}
        onChange={(event) => {
          onPicked(event.target.files?.[0]);
          event.target.value = "";
        }}
      />
      <AvatarCropDialog
        file={cropFile}
        uploading={uploading}
        onCancel={() => setCropFile(null)}
        onConfirm={(state) => void confirmCrop(state)}
      />
      <Modal
        open={nicknameOpen}
        width={480}
        title={t("profile_change_nickname_title")}
        onCancel={() => setNicknameOpen(false)}
        onOk={() => void saveNickname()}
        okText={t("common_save")}
        cancelText={t("common_cancel")}
        okButtonProps={{ disabled: nicknameDraft.trim() === "", loading: saving }}
      >
        <Input
          ref={(input) => {
            nicknameInput.current = input?.input ?? null;
          }}
          maxLength={NICKNAME_MAX}
          value={nicknameDraft}
          status={nicknameProblem ? "error" : undefined}
          onChange={(event) => {
            setNicknameDraft(event.target.value);
            setNicknameProblem(null);
          }}
        />
        {nicknameProblem && <Typography.Text type="danger">{t(nicknameProblem)}</Typography.Text>}
      </Modal>
      <EmailDialog kind={dialog} email={email} log={log} onClose={closeDialog} onSuccess={dialogDone} />
    </main>
  );
}
