// The proxy: its port (a running proxy is restarted on a new one), LAN access, the system proxy,
// and a terminal whose shell sends its traffic through the proxy.
import { useEffect, useState } from "react";
import { invoke } from "../../../client";
import { useT } from "../../../i18n";
import { change_port, connect_proxy, proxy, restart_proxy, start_proxy, stop_proxy } from "../../../stores/proxy";
import { connect_settings, set_allow_lan, settings } from "../../../stores/settings";
import { useStore } from "../../../stores/store";
import { OutcomeLine, useAction, useConnected, type Outcome } from "./common";

export function ProxyPage() {
  const { t } = useT();
  const failure = useConnected(connect_proxy, connect_settings);
  const p = useStore(proxy);
  const s = useStore(settings);
  const status = p.status;
  const [port, set_port] = useState("");
  const [edited, set_edited] = useState(false);
  const [port_outcome, set_port_outcome] = useState<Outcome>(null);
  const [lan_outcome, lan_run] = useAction();
  const [system_outcome, system_run] = useAction();
  const [terminal_outcome, terminal_run] = useAction();

  useEffect(() => {
    if (status && !edited) set_port(String(status.port));
  }, [status, edited]);

  const apply_port = async (e: React.FormEvent) => {
    e.preventDefault();
    const n = Number(port);
    if (port.trim() === "" || !Number.isInteger(n) || n < 0 || n > 65535) {
      set_port_outcome({ ok: false, text: t("settings.proxy.portNumber") });
      return;
    }
    const refused = await change_port(n);
    if (refused) {
      set_port_outcome({ ok: false, text: refused.message });
      return;
    }
    set_edited(false);
    const now = proxy.get().status;
    set_port_outcome({
      ok: true,
      text: now?.isRunning
        ? t("settings.proxy.portRestarted", { port: now.port })
        : t("settings.proxy.portStored", { port: n }),
    });
  };

  const lan_pending = status?.isRunning && s.allowLan !== null && s.allowLan !== status.allowLan;
  const shown_port = status?.port ?? 0;
  const address = `http://127.0.0.1:${shown_port}`;

  return (
    <div className="settings-page">
      <h2>{t("settings.section.proxy")}</h2>
      {failure && (
        <p className="settings-error" role="alert">
          {failure}
        </p>
      )}

      <section className="settings-group" aria-labelledby="proxy-run">
        <h3 id="proxy-run">{t("settings.proxy.state")}</h3>
        <div className="settings-row">
          <span data-testid="settings-proxy-state">
            {!status
              ? t("settings.loading")
              : status.isRunning
                ? status.allowLan
                  ? t("settings.proxy.runningLan", { port: status.port })
                  : t("settings.proxy.running", { port: status.port })
                : t("settings.proxy.stopped")}
          </span>
          <button
            type="button"
            disabled={!status || p.busy}
            onClick={() => void (status?.isRunning ? stop_proxy() : start_proxy())}
            data-testid="settings-proxy-toggle"
          >
            {status?.isRunning ? t("toolbar.stop") : t("toolbar.start")}
          </button>
        </div>
        {p.failure && (
          <p className="settings-error" role="alert">
            {t("proxy.failed", { port: p.failure.port, message: p.failure.message })}
          </p>
        )}
      </section>

      <section className="settings-group" aria-labelledby="proxy-port">
        <h3 id="proxy-port">{t("settings.proxy.port")}</h3>
        <form className="settings-row" onSubmit={apply_port} noValidate>
          <label htmlFor="settings-port">{t("settings.proxy.portLabel")}</label>
          <input
            id="settings-port"
            type="number"
            min={1024}
            max={65535}
            value={port}
            onChange={(e) => {
              set_port(e.target.value);
              set_edited(true);
              set_port_outcome(null);
            }}
            aria-invalid={port_outcome?.ok === false || undefined}
            aria-describedby="settings-port-hint"
            data-testid="settings-port"
          />
          <button type="submit" disabled={!status || p.busy} data-testid="settings-port-apply">
            {status?.isRunning ? t("settings.proxy.applyRestart") : t("settings.apply")}
          </button>
        </form>
        <p className="settings-note" id="settings-port-hint">
          {status?.isRunning ? t("settings.proxy.portHintRunning") : t("settings.proxy.portHint")}
        </p>
        <OutcomeLine outcome={port_outcome} testid="settings-port-outcome" />
      </section>

      <section className="settings-group" aria-labelledby="proxy-lan">
        <h3 id="proxy-lan">{t("settings.proxy.lan")}</h3>
        <label className="settings-check">
          <input
            type="checkbox"
            checked={!!s.allowLan}
            disabled={s.allowLan === null}
            onChange={(e) => void lan_run("set_allow_lan", () => set_allow_lan(e.target.checked))}
            data-testid="settings-allow-lan"
          />
          {t("settings.proxy.lanLabel")}
        </label>
        <p className="settings-note">
          {s.localIp
            ? t("settings.proxy.lanAddress", { ip: s.localIp, port: shown_port })
            : t("settings.proxy.noLocalIp")}
        </p>
        {lan_pending && (
          <div className="settings-row">
            <span className="settings-warn">{t("settings.proxy.lanRestart")}</span>
            <button
              type="button"
              disabled={p.busy}
              onClick={() => void restart_proxy()}
              data-testid="settings-proxy-restart"
            >
              {t("settings.proxy.restart")}
            </button>
          </div>
        )}
        <OutcomeLine outcome={lan_outcome} />
      </section>

      <section className="settings-group" aria-labelledby="proxy-system">
        <h3 id="proxy-system">{t("settings.proxy.system")}</h3>
        <p className="settings-note">{t("settings.proxy.systemHint", { port: shown_port })}</p>
        <div className="settings-row">
          <button
            type="button"
            disabled={!status}
            onClick={() =>
              void system_run(
                "configure_system_proxy",
                () => invoke("configure_system_proxy", { host: "127.0.0.1", port: shown_port }),
                t("settings.proxy.systemOnDone", { port: shown_port }),
              )
            }
            data-testid="settings-system-on"
          >
            {t("settings.proxy.systemOn")}
          </button>
          <button
            type="button"
            onClick={() =>
              void system_run(
                "reset_system_proxy",
                () => invoke("reset_system_proxy"),
                t("settings.proxy.systemOffDone"),
              )
            }
            data-testid="settings-system-off"
          >
            {t("settings.proxy.systemOff")}
          </button>
        </div>
        <OutcomeLine outcome={system_outcome} testid="settings-system-outcome" />
      </section>

      <section className="settings-group" aria-labelledby="proxy-terminal">
        <h3 id="proxy-terminal">{t("settings.proxy.terminal")}</h3>
        <p className="settings-note">{t("settings.proxy.terminalHint")}</p>
        <pre className="settings-code" data-testid="settings-terminal-lines">
          {`export http_proxy='${address}'\nexport https_proxy='${address}'`}
        </pre>
        <div className="settings-row">
          <button
            type="button"
            disabled={!status}
            onClick={() =>
              void terminal_run(
                "open_proxy_terminal",
                () => invoke("open_proxy_terminal", { port: shown_port }),
                t("settings.proxy.terminalDone"),
              )
            }
            data-testid="settings-open-terminal"
          >
            {t("settings.proxy.terminalOpen")}
          </button>
          <button
            type="button"
            onClick={() =>
              void navigator.clipboard?.writeText(`export http_proxy='${address}'; export https_proxy='${address}'`)
            }
          >
            {t("settings.copy")}
          </button>
        </div>
        <OutcomeLine outcome={terminal_outcome} testid="settings-terminal-outcome" />
      </section>
    </div>
  );
}
