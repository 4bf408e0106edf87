// The account page's update row: the version, and a button that opens the update dialog, reading
// "Restart and update" once a package is ready.
import { Button } from "antd";
import { useTranslation } from "../i18n";
import { useDesktopUpdate } from "./DesktopUpdateProvider";

export function DesktopUpdateEntry({ runningVersion }: { runningVersion: string }) {
  const { t } = useTranslation();
  const update = useDesktopUpdate();
  return (
    <>
      <span className="profile-version">{`v${update.info?.currentVersion ?? runningVersion}`}</span>
      <Button loading={update.status === "checking"} onClick={update.open}>
        {t(update.status === "ready" ? "desktop_update_install" : "desktop_update_check")}
      </Button>
    </>
  );
}
