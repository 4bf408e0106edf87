// The read-aloud settings pop-over: the menu-bar subtitle switch (desktop shell), the expressive
// reading group (filled by the voices feature) and the auto-skip rules with their examples.
import { LinkOutlined, TableOutlined } from "@ant-design/icons";
import { Badge, Popover, Switch, Typography } from "antd";
import { useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { isDesktopShell } from "@/bridge/native";
import { useTranslation } from "@/frame/i18n";
import { getLocalCacheItem, setLocalCacheItems } from "@/frame/localCache";
import type { TtsConfigs } from "@/reader/settings/types";
import { AUTO_SKIP_RULES, type SkipRuleName } from "../feed/rules";
import { useReadAloudStatusStore } from "../statusStore";
import {
  adoptPulledTtsConfigs,
  currentTtsConfigs,
  switchMenuBarSubtitle,
  switchSkipRule,
} from "./ttsConfigs";

export const BADGE_VIEWED_KEY = "ssmlSettingBadgeViewed";

export interface SmartEnhanceProps {
  bookKey: string;
}

/** What other read-aloud features put into the pop-over. */
export const ttsSettingsSlots: { SmartEnhance?: ComponentType<SmartEnhanceProps> } = {};

const ICONS: Record<SkipRuleName, ReactNode> = {
  tables: <TableOutlined />,
  links: <LinkOutlined />,
  parentheses: <span aria-hidden>( )</span>,
  brackets: <span aria-hidden>[ ]</span>,
  braces: <span aria-hidden>{"{ }"}</span>,
};

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="qv-tts-settings-group" aria-label={title}>
      <Typography.Text strong>{title}</Typography.Text>
      <div>{children}</div>
    </section>
  );
}

export function TtsSettingsPanel({ bookKey }: { bookKey: string }) {
  const { t } = useTranslation();
  const [configs, setConfigs] = useState<TtsConfigs>(() => currentTtsConfigs());
  // A switch flipped while the pulled record is still being read is the newer choice.
  const switched = useRef(false);
  useEffect(() => {
    let live = true;
    void adoptPulledTtsConfigs(() => switched.current)
      .then((pulled) => live && !switched.current && setConfigs(pulled))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  const SmartEnhance = ttsSettingsSlots.SmartEnhance;
  // Expressive reading is offered only to accounts entitled to it.
  const entitled = useReadAloudStatusStore((s) => s.hasEmotionEntitlement);
  const toggleRule = (name: SkipRuleName, on: boolean) => {
    switched.current = true;
    const names = configs.ssmlRulesName.filter((n) => n !== name);
    setConfigs({ ...configs, ssmlRulesName: on ? [...names, name] : names });
    void switchSkipRule(name, on);
  };
  return (
    <div className="qv-tts-settings" data-testid="tts-settings">
      {isDesktopShell() && (
        <Group title={t("reader_tts_general_group_title")}>
          <label className="qv-tts-settings-row">
            <span>
              <Typography.Text>{t("reader_tts_menu_bar_subtitle")}</Typography.Text>
              <Typography.Text type="secondary">
                {t(
                  /Mac/.test(navigator.platform)
                    ? "reader_tts_menu_bar_subtitle_desc"
                    : "reader_tts_menu_bar_subtitle_desc_tray",
                )}
              </Typography.Text>
            </span>
            <Switch
              checked={configs.menuBarSubtitleEnabled}
              onChange={(on) => {
                switched.current = true;
                setConfigs({ ...configs, menuBarSubtitleEnabled: on });
                void switchMenuBarSubtitle(on);
              }}
            />
          </label>
        </Group>
      )}
      {SmartEnhance && entitled && (
        <Group title={t("reader_tts_emotion_group_title")}>
          <SmartEnhance bookKey={bookKey} />
        </Group>
      )}
      <Group title={t("reader_tts_emotion_skip_group_title")}>
        {AUTO_SKIP_RULES.map((rule) => (
          <label key={rule.key} className="qv-tts-settings-row" data-rule={rule.name}>
            {ICONS[rule.name]}
            <span>
              <Typography.Text>{t(rule.key)}</Typography.Text>
              <Typography.Text type="secondary">{rule.example}</Typography.Text>
            </span>
            <Switch
              aria-label={t(rule.key)}
              checked={configs.ssmlRulesName.includes(rule.name)}
              onChange={(on) => toggleRule(rule.name, on)}
            />
          </label>
        ))}
      </Group>
    </div>
  );
}

/** The settings button's pop-over, with a red dot for entitled users until it was opened once. */
export function TtsSettingsPopover({
  bookKey,
  entitled,
  children,
}: {
  bookKey: string;
  entitled: boolean;
  children: ReactNode;
}) {
  const { t } = useTranslation();
  const [viewed, setViewed] = useState(() => getLocalCacheItem(BADGE_VIEWED_KEY) === true);
  return (
    <Popover
      title={t("reader_tts_settings_title")}
      trigger="click"
      content={<TtsSettingsPanel bookKey={bookKey} />}
      onOpenChange={(open) => {
        if (!open || viewed) return;
        setLocalCacheItems({ [BADGE_VIEWED_KEY]: true });
        setViewed(true);
      }}
    >
      <Badge dot={entitled && !viewed}>{children}</Badge>
    </Popover>
  );
}
