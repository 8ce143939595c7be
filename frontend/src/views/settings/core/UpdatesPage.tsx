// Updates: check, download with its progress (cancel, retry now), install, restart into it; each
// state as the shell's updater reports it.
import { format_size } from "../../../components/format";
import { useT, type TextKey } from "../../../i18n";
import { useStore } from "../../../stores/store";
import {
  cancel_update,
  check_for_update,
  connect_updates,
  job_running,
  restart_to_update,
  retry_update_now,
  start_update,
  updates,
  type UpdateSnapshot,
} from "../../../stores/updates";
import { useConnected } from "./common";

const kFailure: Record<string, TextKey> = {
  download: "settings.updates.failedDownload",
  signature: "settings.updates.failedSignature",
  authenticationCancelled: "settings.updates.failedAuth",
  install: "settings.updates.failedInstall",
};

function Phase({ s }: { s: UpdateSnapshot }) {
  const { t, language } = useT();
  const p = s.phase;
  const version = s.release?.version ?? "";
  switch (p.status) {
    case "idle":
      return null;
    case "available":
      return (
        <div className="settings-row">
          <button type="button" onClick={() => void start_update()} data-testid="update-start">
            {t("settings.updates.download")}
          </button>
        </div>
      );
    case "downloading":
    case "retrying": {
      const got = format_size(p.downloaded);
      return (
        <div>
          <progress
            className="settings-progress"
            max={p.total ?? undefined}
            value={p.total ? p.downloaded : undefined}
            aria-label={t("settings.updates.progress")}
            data-testid="update-progress"
          />
          <p className="settings-note" data-testid="update-bytes">
            {p.total !== null
              ? t("settings.updates.bytesOf", {
                  got,
                  total: format_size(p.total),
                  percent: Math.floor((p.downloaded / Math.max(1, p.total)) * 100).toLocaleString(language),
                })
              : t("settings.updates.bytes", { got })}
          </p>
          {p.status === "retrying" && (
            <p className="settings-warn" role="status">
              {p.cause === "offline" ? t("settings.updates.retryOffline") : t("settings.updates.retryServer")}
            </p>
          )}
          <div className="settings-row">
            {p.status === "retrying" && (
              <button type="button" onClick={() => void retry_update_now()} data-testid="update-retry">
                {t("settings.updates.retryNow")}
              </button>
            )}
            <button type="button" onClick={() => void cancel_update()} data-testid="update-cancel">
              {t("settings.updates.cancel")}
            </button>
          </div>
        </div>
      );
    }
    case "installing":
      return <p role="status">{t("settings.updates.installing", { version })}</p>;
    case "ready":
      return (
        <div>
          <p role="status">
            {p.installed
              ? t("settings.updates.readyInstalled", { version })
              : t("settings.updates.readyAtExit", { version })}
          </p>
          <button type="button" onClick={() => void restart_to_update()} data-testid="update-restart">
            {p.installed ? t("settings.updates.restart") : t("settings.updates.quitInstall")}
          </button>
        </div>
      );
    case "failed":
      return (
        <div>
          <p className="settings-error" role="alert" data-testid="update-failure">
            {t(kFailure[p.error.type] ?? "settings.updates.failedDownload", { message: p.error.message })}
          </p>
          <button type="button" onClick={() => void start_update()} data-testid="update-again">
            {t("settings.updates.again")}
          </button>
        </div>
      );
  }
}

export function UpdatesPage() {
  const { t, language } = useT();
  const failure = useConnected(connect_updates);
  const u = useStore(updates);
  const s = u.snapshot;
  const release = s?.release;
  const busy = u.checking || job_running(s?.phase);

  return (
    <div className="settings-page">
      <h2>{t("settings.section.updates")}</h2>
      {failure && (
        <p className="settings-error" role="alert">
          {failure}
        </p>
      )}
      <section className="settings-group" aria-labelledby="updates-state" aria-live="polite">
        <h3 id="updates-state">{t("settings.updates.state")}</h3>
        <p data-testid="update-state">
          {!s
            ? u.error
              ? t("settings.unavailable", { message: u.error })
              : t("settings.loading")
            : release && s.phase.status !== "idle"
              ? t("settings.updates.available", { version: release.version })
              : u.checked
                ? t("settings.updates.newest")
                : t("settings.updates.none")}
        </p>
        {release && s?.phase.status !== "idle" && (
          <>
            {release.date && (
              <p className="settings-note">
                {t("settings.updates.date", { date: new Date(release.date).toLocaleDateString(language) })}
              </p>
            )}
            {release.forced && <p className="settings-warn">{t("settings.updates.forced")}</p>}
            {release.notes && <pre className="settings-code">{release.notes}</pre>}
          </>
        )}
        {s && <Phase s={s} />}
        {s && u.error && (
          <p className="settings-error" role="alert" data-testid="update-error">
            {u.error}
          </p>
        )}
        <div className="settings-row">
          <button type="button" disabled={busy} onClick={() => void check_for_update()} data-testid="update-check">
            {u.checking ? t("settings.updates.checking") : t("settings.updates.check")}
          </button>
        </div>
      </section>
    </div>
  );
}
