// What the settings bring into the main window: network health alerts above the traffic, the app's
// links ("openSettings", "connectMcpClient"), the app menu's Settings and About, Ctrl+, for the
// settings, and the settings themselves where no window of their own can open.
import { useEffect, useRef } from "react";
import { listen } from "../../../client";
import { format_time } from "../../../components/format";
import { Dialog } from "../../../components/Dialog";
import { useT } from "../../../i18n";
import { connect_deep_links, on_deep_link } from "../../../stores/deep_links";
import { connect_health_alerts, dismiss_alert, health_alerts } from "../../../stores/health";
import { proxy, restart_proxy, start_proxy } from "../../../stores/proxy";
import { useStore } from "../../../stores/store";
import { SettingsFrame } from "../SettingsWindow";
import { close_settings_overlay, open_settings_at, settings_overlay } from "../settings_channel";
import { alert_texts } from "./HealthPage";
import { useBackdrop } from "./backdrop";
import { key_matches } from "../../../components/keys";

// Opens the settings over the main window.
export const kSettingsKey = "Control+,";

export function HealthAlerts({ onOpen }: { onOpen: () => void }) {
  const { t } = useT();
  const alerts = useStore(health_alerts);
  const running = useStore(proxy).status?.isRunning;
  if (alerts.length === 0) return null;
  return (
    <div className="health-alerts" aria-label={t("healthAlert.label")} data-testid="health-alerts">
      {alerts.map((a) => {
        const { title, body } = alert_texts(t, a);
        const proxy_kind = a.kind === "proxyStopped" || a.kind === "proxyUnresponsive";
        return (
          <div
            key={a.id}
            className={`health-alert ${a.recovered ? "recovered" : ""}`}
            role="alert"
            data-testid="health-alert"
            data-kind={a.kind}
          >
            <div className="text">
              <strong data-testid="health-alert-title">{title}</strong>
              <span>{body}</span>
              <div className="settings-note">{t("healthAlert.at", { time: format_time(a.detectedAt) })}</div>
            </div>
            {!a.recovered && proxy_kind && (
              <button
                type="button"
                onClick={() => void (running ? restart_proxy() : start_proxy())}
                data-testid="health-alert-restart"
              >
                {t("healthAlert.restart")}
              </button>
            )}
            <button type="button" onClick={onOpen}>
              {t("healthAlert.open")}
            </button>
            <button type="button" onClick={() => dismiss_alert(a.id)} data-testid="health-alert-dismiss">
              {t("healthAlert.dismiss")}
            </button>
          </div>
        );
      })}
    </div>
  );
}

const kFocusFirst = ['[role="tab"][aria-selected="true"]'];

function SettingsOverlay() {
  const { t } = useT();
  const o = useStore(settings_overlay);
  if (!o.open) return null;
  return (
    <Dialog
      title={t("settings.title")}
      onClose={close_settings_overlay}
      backdropClassName="settings-overlay"
      backdropTestid="settings-overlay"
      className="settings-overlay-box"
      headClassName="settings-overlay-head"
      closeLabel={t("settings.close")}
      closeMark="✕"
      closeTestid="settings-overlay-close"
      focusFirst={kFocusFirst}
      closeOnBackdrop={false}
    >
      <SettingsFrame section={o.section} onSection={(section) => settings_overlay.update({ section })} />
    </Dialog>
  );
}

export function SettingsInMainWindow() {
  const { t } = useT();
  const title = t("settings.title");
  const title_ref = useRef(title);
  title_ref.current = title;
  useBackdrop();

  useEffect(() => {
    const open = (section: string | null, extra?: Record<string, string>) =>
      void open_settings_at(section, title_ref.current, extra);
    let gone = false;
    const offs: (() => void)[] = [];
    const keep = (off: () => void) => (gone ? off() : offs.push(off));
    connect_health_alerts().then(keep, () => {});
    keep(on_deep_link("openSettings", (a) => a.type === "openSettings" && open(a.section)));
    keep(
      on_deep_link("connectMcpClient", (a) => {
        if (a.type === "connectMcpClient")
          open("mcp", a.scope ? { client: a.client, scope: a.scope } : { client: a.client });
      }),
    );
    connect_deep_links().then(keep, () => {});
    // The app menu's About comes as "menu-open-settings" with "about"; its Settings item (no
    // payload) is the main window's own.
    listen("menu-open-settings", (p) => p === "about" && open("about")).then(keep, () => {});
    const on_key = (e: KeyboardEvent) => {
      if (key_matches(e, kSettingsKey)) {
        e.preventDefault();
        open(null);
      }
    };
    window.addEventListener("keydown", on_key);
    return () => {
      gone = true;
      offs.forEach((off) => off());
      window.removeEventListener("keydown", on_key);
    };
  }, []);

  return (
    <>
      <HealthAlerts onOpen={() => void open_settings_at("health", title)} />
      <SettingsOverlay />
    </>
  );
}
