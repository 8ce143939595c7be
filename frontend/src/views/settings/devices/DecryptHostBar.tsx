// In the main window's exchange pane: a tunnel that passed through undecrypted offers to decrypt
// its host from the next connection on, in one step.
import { useState } from "react";
import { useT } from "../../../i18n";
import { add_ssl_host, connect_ssl_hosts, host_covered, host_without_port, ssl_hosts } from "../../../stores/certs";
import { selection } from "../../../stores/selection";
import { useStore } from "../../../stores/store";
import { traffic } from "../../../stores/traffic";
import { Result, useConnect } from "./parts";
import "./devices.css";

export function DecryptHostBar() {
  const { t } = useT();
  const sel = useStore(selection);
  useStore(traffic);
  const hosts = useStore(ssl_hosts);
  const [done, set_done] = useState<string | null>(null);
  useConnect(connect_ssl_hosts, () => {});
  const id = sel.cursor ?? (sel.selected.size === 1 ? [...sel.selected][0]! : null);
  const row = sel.selected.size > 1 || id === null ? undefined : traffic.row(id);
  if (!row || row.method !== "CONNECT") return null;
  const host = host_without_port(row.host);
  const covered = hosts.hosts !== null && host_covered(hosts.hosts, host);
  const app = row.client;
  const app_covered =
    app !== null &&
    (hosts.hosts ?? []).some((e) => e.enabled && e.targetType === "application" && e.host === app.trim());
  if (covered && done !== host) return null;
  return (
    <div className="dev-decrypt" data-testid="decrypt-host-bar">
      {covered ? (
        <Result ok text={t("https.decryptAdded", { host })} testid="decrypt-host-done" />
      ) : (
        <>
          <span>{t("https.tunnelNotDecrypted", { host })}</span>
          <button
            type="button"
            className="primary"
            disabled={hosts.hosts === null}
            onClick={async () => {
              if (await add_ssl_host(host)) set_done(host);
            }}
            data-testid="decrypt-host"
          >
            {t("https.decryptHost", { host })}
          </button>
          {app && !app_covered && (
            <button
              type="button"
              disabled={hosts.hosts === null}
              onClick={() => void add_ssl_host(app, "application")}
              data-testid="decrypt-app"
            >
              {t("https.decryptApp", { app })}
            </button>
          )}
          <Result ok={false} text={hosts.error} />
        </>
      )}
    </div>
  );
}
