// The library side bar's feedback entry: the unread badge for signed-in users, and the drawer,
// mounted once per account so that switching accounts discards its state.
import { MessageOutlined } from "@ant-design/icons";
import { Badge } from "antd";
import { lazy, useState } from "react";
import { AfterPaint } from "@/frame/deferred";
import { useTranslation } from "@/frame/i18n";
import { useAuth } from "@/services/auth";
import { useFeedbackUnreadCount } from "@/services/feedback";

// The drawer's module loads after the side bar has been painted.
const FeedbackDrawer = lazy(() =>
  import("./FeedbackDrawer").then((module) => ({ default: module.FeedbackDrawer })),
);

export function FeedbackEntry({ collapsed }: { collapsed: boolean }) {
  const { t } = useTranslation();
  const auth = useAuth();
  const signedIn = !auth.isGuest && Boolean(auth.user?.userId);
  const account = signedIn ? String(auth.user?.userId) : "guest";
  const unread = useFeedbackUnreadCount({ enabled: signedIn, account });
  const [open, setOpen] = useState(false);
  const total = signedIn ? unread.total : 0;
  return (
    <>
      <button
        type="button"
        className="sidebar-item"
        data-testid="feedback-entry"
        onClick={() => setOpen(true)}
      >
        <Badge count={collapsed ? total : 0} size="small">
          <MessageOutlined />
        </Badge>
        {!collapsed && <span>{t("feedback_title")}</span>}
        {!collapsed && total > 0 ? <Badge count={total} data-testid="feedback-unread" /> : null}
      </button>
      <AfterPaint>
        <FeedbackDrawer
          key={account}
          open={open}
          onClose={() => setOpen(false)}
          signedIn={signedIn}
          refreshUnread={unread.refresh}
          onUnreadChange={unread.onChange}
        />
      </AfterPaint>
    </>
  );
}
