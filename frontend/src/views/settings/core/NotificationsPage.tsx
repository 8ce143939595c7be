// Notifications: the system's permission (asked from here), and which alerts come as desktop
// notifications, with a test one.
import { useT, type TextKey } from "../../../i18n";
import { connect_health_snapshot, health_snapshot, set_health_setting } from "../../../stores/health";
import {
  connect_settings,
  kUnavailable,
  refresh_permission,
  request_permission,
  settings,
} from "../../../stores/settings";
import { useStore } from "../../../stores/store";
import { OutcomeLine, useAction, useConnected } from "./common";
import { TestNotification } from "./HealthPage";

const kPermission: Record<string, TextKey> = {
  granted: "settings.notifications.granted",
  denied: "settings.notifications.denied",
  notDetermined: "settings.notifications.notDetermined",
  unsupported: "settings.notifications.unsupported",
};

export function NotificationsPage() {
  const { t } = useT();
  const failure = useConnected(connect_settings, connect_health_snapshot);
  const { permission, permissionError } = useStore(settings);
  const h = useStore(health_snapshot);
  const [ask_outcome, ask_run] = useAction();
  const [switch_outcome, switch_run] = useAction();

  return (
    <div className="settings-page">
      <h2>{t("settings.section.notifications")}</h2>
      {failure && (
        <p className="settings-error" role="alert">
          {failure}
        </p>
      )}

      <section className="settings-group" aria-labelledby="notif-permission">
        <h3 id="notif-permission">{t("settings.notifications.permission")}</h3>
        <p data-testid="notification-permission">
          {permissionError === kUnavailable
            ? t("settings.notInThisVersion")
            : permissionError
              ? t("settings.unavailable", { message: permissionError })
              : permission === null
                ? t("settings.loading")
                : t(kPermission[permission] ?? "settings.notifications.notDetermined")}
        </p>
        <div className="settings-row">
          {permission === "notDetermined" && (
            <button
              type="button"
              onClick={() => void ask_run("request_notification_permission", request_permission)}
              data-testid="notification-ask"
            >
              {t("settings.notifications.ask")}
            </button>
          )}
          <button type="button" onClick={() => void ask_run("get_notification_permission", refresh_permission)}>
            {t("settings.notifications.check")}
          </button>
        </div>
        <OutcomeLine outcome={ask_outcome} />
      </section>

      <section className="settings-group" aria-labelledby="notif-health">
        <h3 id="notif-health">{t("settings.notifications.health")}</h3>
        <label className="settings-check">
          <input
            type="checkbox"
            checked={!!h?.settings.desktopNotifications}
            disabled={!h}
            onChange={(e) =>
              void switch_run("set_health_settings", () => set_health_setting("desktopNotifications", e.target.checked))
            }
            data-testid="notification-health"
          />
          {t("settings.health.desktop")}
        </label>
        {h && !h.settings.enabled && <p className="settings-note">{t("settings.notifications.monitorOff")}</p>}
        <OutcomeLine outcome={switch_outcome} />
        <TestNotification testid="notification-test" />
      </section>
    </div>
  );
}
