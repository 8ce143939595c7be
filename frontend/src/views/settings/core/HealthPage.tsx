// Network health: the monitor's switches, what each check saw in its last pass, the alerts'
// delivery (with a test notification) and the recent events.
import { useState } from "react";
import { invoke } from "../../../client";
import { format_time } from "../../../components/format";
import { useT, type T, type TextKey } from "../../../i18n";
import {
  connect_health_snapshot,
  health_snapshot,
  set_health_setting,
  type HealthEventRecord,
  type HealthSettingsRecord,
  type HealthSnapshotRecord,
} from "../../../stores/health";
import { connect_settings, settings } from "../../../stores/settings";
import { useStore } from "../../../stores/store";
import { OutcomeLine, useAction, useConnected } from "./common";

export const kHealthKinds = [
  "proxyStopped",
  "proxyUnresponsive",
  "systemProxyChanged",
  "localIpChanged",
  "networkChanged",
  "internetUnreachable",
] as const;
export type HealthKindName = (typeof kHealthKinds)[number];

export type CheckState = "off" | "unsupported" | "issue" | "unavailable" | "unknown" | "ok";

// What one check shows now: the switches first (a check not watched says nothing), then an open
// issue, then a check the last pass could not make.
export function check_state(s: HealthSnapshotRecord, kind: HealthKindName): CheckState {
  if (!s.settings.enabled || !s.settings[kind]) return "off";
  if (kind === "systemProxyChanged" && !s.systemProxySupported) return "unsupported";
  if (kind === "networkChanged" && !s.networkChangeSupported) return "unsupported";
  if (s.activeIssues.some((i) => i.kind === kind)) return "issue";
  if (s.unavailableChecks.includes(kind)) return "unavailable";
  if (s.checkedAt === null) return "unknown";
  return "ok";
}

export function alert_texts(t: T, e: HealthEventRecord): { title: string; body: string } {
  const title = t(`healthAlert.${e.kind}.title` as TextKey);
  if (!e.recovered) return { title, body: t(`healthAlert.${e.kind}.body` as TextKey) };
  return {
    title: t("healthAlert.recoveredTitle", { recovered: t("healthAlert.recovered"), title }),
    body: t("healthAlert.recoveryBody"),
  };
}

function Switch({
  k,
  label,
  snapshot,
  onChange,
}: {
  k: keyof HealthSettingsRecord;
  label: string;
  snapshot: HealthSnapshotRecord | null;
  onChange: (k: keyof HealthSettingsRecord, v: boolean) => void;
}) {
  return (
    <label className="settings-check">
      <input
        type="checkbox"
        checked={!!snapshot?.settings[k]}
        disabled={!snapshot}
        onChange={(e) => onChange(k, e.target.checked)}
        data-testid={`health-setting-${k}`}
      />
      {label}
    </label>
  );
}

// Posts the shell's test notification and says how it went (why it cannot go, in the shell's words).
export function TestNotification({ testid }: { testid: string }) {
  const { t } = useT();
  const [outcome, run] = useAction();
  return (
    <>
      <div className="settings-row">
        <button
          type="button"
          onClick={() =>
            void run(
              "send_health_test_notification",
              () => invoke("send_health_test_notification"),
              t("settings.health.testSent"),
            )
          }
          data-testid={testid}
        >
          {t("settings.health.test")}
        </button>
      </div>
      <OutcomeLine outcome={outcome} testid={`${testid}-outcome`} />
    </>
  );
}

export function HealthPage() {
  const { t } = useT();
  const failure = useConnected(connect_health_snapshot, connect_settings);
  const s = useStore(health_snapshot);
  const { localIp } = useStore(settings);
  const [switch_outcome, switch_run] = useAction();
  const [busy, set_busy] = useState(false);

  const change = async (k: keyof HealthSettingsRecord, v: boolean) => {
    set_busy(true);
    await switch_run("set_health_settings", () => set_health_setting(k, v));
    set_busy(false);
  };

  const state_text = (kind: HealthKindName): string => {
    if (!s) return "";
    const st = check_state(s, kind);
    if (st === "issue") {
      const at = s.activeIssues.find((i) => i.kind === kind)?.detectedAt;
      return t("settings.health.stateIssue", { time: format_time(at) });
    }
    const keys: Record<Exclude<CheckState, "issue">, TextKey> = {
      off: "settings.health.stateOff",
      unsupported: "settings.health.stateUnsupported",
      unavailable: "settings.health.stateUnavailable",
      unknown: "settings.health.stateUnknown",
      ok: "settings.health.stateOk",
    };
    return t(keys[st]);
  };

  return (
    <div className="settings-page">
      <h2>{t("settings.section.health")}</h2>
      {failure && (
        <p className="settings-error" role="alert">
          {failure}
        </p>
      )}

      <section className="settings-group" aria-labelledby="health-monitor">
        <h3 id="health-monitor">{t("settings.health.monitor")}</h3>
        <Switch k="enabled" label={t("settings.health.enabled")} snapshot={s} onChange={change} />
        <p className="settings-note" data-testid="health-checked">
          {!s
            ? t("settings.loading")
            : !s.settings.enabled
              ? t("settings.health.off")
              : s.checkedAt === null
                ? t("settings.health.notYet")
                : t("settings.health.checkedAt", { time: format_time(s.checkedAt) })}
        </p>
        {localIp && <p className="settings-note">{t("settings.health.localIp", { ip: localIp })}</p>}
        <OutcomeLine outcome={switch_outcome} />
      </section>

      <section className="settings-group" aria-labelledby="health-checks">
        <h3 id="health-checks">{t("settings.health.checks")}</h3>
        <table className="settings-table">
          <thead>
            <tr>
              <th scope="col">{t("settings.health.watch")}</th>
              <th scope="col">{t("settings.health.check")}</th>
              <th scope="col">{t("settings.health.state")}</th>
            </tr>
          </thead>
          <tbody>
            {kHealthKinds.map((kind) => {
              const st = s ? check_state(s, kind) : "unknown";
              return (
                <tr key={kind} data-testid={`health-check-${kind}`}>
                  <td>
                    <input
                      type="checkbox"
                      aria-label={t(`settings.health.kind.${kind}` as TextKey)}
                      checked={!!s?.settings[kind]}
                      disabled={!s || !s.settings.enabled || busy}
                      onChange={(e) => void change(kind, e.target.checked)}
                      data-testid={`health-setting-${kind}`}
                    />
                  </td>
                  <td>{t(`settings.health.kind.${kind}` as TextKey)}</td>
                  <td
                    className={st === "issue" ? "health-bad" : st === "ok" ? "health-ok" : "settings-note"}
                    data-testid={`health-state-${kind}`}
                  >
                    {state_text(kind)}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </section>

      <section className="settings-group" aria-labelledby="health-alerts">
        <h3 id="health-alerts">{t("settings.health.notifications")}</h3>
        <Switch k="desktopNotifications" label={t("settings.health.desktop")} snapshot={s} onChange={change} />
        <Switch k="notifyRecovery" label={t("settings.health.recovery")} snapshot={s} onChange={change} />
        {s?.desktopDeliveryFailed && <p className="settings-warn">{t("settings.health.deliveryFailed")}</p>}
        <TestNotification testid="health-test" />
      </section>

      <section className="settings-group" aria-labelledby="health-recent">
        <h3 id="health-recent">{t("settings.health.recent")}</h3>
        {!s || s.recentEvents.length === 0 ? (
          <p className="settings-note">{t("settings.health.none")}</p>
        ) : (
          <table className="settings-table" data-testid="health-recent">
            <tbody>
              {s.recentEvents.map((e) => (
                <tr key={e.id}>
                  <td>{format_time(e.detectedAt)}</td>
                  <td>
                    {alert_texts(t, e).title}
                    {(e.previousValue !== null || e.currentValue !== null) && (
                      <div className="settings-note">
                        {t("settings.health.change", {
                          previous: e.previousValue ?? t("settings.health.nothing"),
                          current: e.currentValue ?? t("settings.health.nothing"),
                        })}
                      </div>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </div>
  );
}
