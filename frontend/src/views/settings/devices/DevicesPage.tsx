// Devices: certificate sharing (the install page and PAC file a phone opens, with the engine's QR
// code of the install address) and the devices on the network that sent traffic through the proxy.
import { useState } from "react";
import { EngineError } from "../../../client";
import { useT } from "../../../i18n";
import {
  clear_remote_devices,
  connect_remote_devices,
  connect_sharing,
  remote_devices,
  set_allow_lan,
  sharing,
  start_sharing,
  stop_sharing,
} from "../../../stores/certs";
import { connect_proxy, proxy } from "../../../stores/proxy";
import { useStore } from "../../../stores/store";
import { Block, Result, useConnect } from "./parts";
import "./devices.css";

function Copy({ text, label }: { text: string; label: string }) {
  const { t } = useT();
  const [copied, set_copied] = useState(false);
  return (
    <button
      type="button"
      aria-label={label}
      onClick={() =>
        void navigator.clipboard?.writeText(text).then(
          () => set_copied(true),
          () => {},
        )
      }
    >
      {copied ? t("devices.copied") : t("devices.copy")}
    </button>
  );
}

function SharingBlock() {
  const { t } = useT();
  const s = useStore(sharing);
  const p = useStore(proxy).status;
  const [error, set_error] = useState<string | null>(null);
  const [port, set_port] = useState("");
  useConnect(connect_sharing, () => set_error(t("devices.loadFailed")));
  useConnect(connect_proxy, () => {});
  const running = s.port !== null || s.installUrl !== null;
  const proxy_address = s.localIp && p ? `${s.localIp}:${p.port}` : null;

  return (
    <Block title={t("devices.sharingTitle")} hint={t("devices.sharingHint")} testid="sharing">
      <div className="dev-row">
        <span data-testid="sharing-state" role="status" className={running ? "dev-ok" : "muted"}>
          {!s.known
            ? t("dev.loading")
            : running
              ? t("devices.sharingOn", { port: s.port ?? "?" })
              : t("devices.sharingOff")}
        </span>
        <span className="spacer" />
        {running ? (
          <button type="button" disabled={s.busy} onClick={() => void stop_sharing()} data-testid="sharing-stop">
            {t("devices.stop")}
          </button>
        ) : (
          <form
            className="dev-row"
            onSubmit={(e) => {
              e.preventDefault();
              void start_sharing(port.trim() === "" ? undefined : Number(port));
            }}
          >
            <label className="muted" htmlFor="sharing-port">
              {t("devices.port")}
            </label>
            <input
              id="sharing-port"
              className="dev-port"
              inputMode="numeric"
              value={port}
              placeholder={t("devices.portDefault")}
              onChange={(e) => set_port(e.target.value.replace(/[^0-9]/g, ""))}
              data-testid="sharing-port"
            />
            <button type="submit" className="primary" disabled={s.busy || !s.known} data-testid="sharing-start">
              {t("devices.start")}
            </button>
          </form>
        )}
      </div>
      <Result ok={false} text={s.error ?? error} testid="sharing-error" />
      {running && !s.installUrl && <p className="dev-warn">{t("devices.noAddress")}</p>}
      {running && s.installUrl && (
        <div className="dev-share">
          {s.qrSvg && (
            <div className="dev-qr">
              <img
                src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(s.qrSvg)}`}
                alt={t("devices.qrAlt", { url: s.installUrl })}
                width={220}
                height={220}
                data-testid="sharing-qr"
              />
            </div>
          )}
          <div className="dev-addresses">
            <ol className="dev-steps">
              <li>{t("devices.step1")}</li>
              <li>
                {proxy_address ? t("devices.step2", { address: proxy_address }) : t("devices.step2NoAddress")}
                {!s.allowLan && <> {t("devices.step2LanOff")}</>}
                {s.pacUrl && <> {t("devices.step2Pac")}</>}
              </li>
              <li>{t("devices.step3")}</li>
            </ol>
            <h4>{t("devices.installAddress")}</h4>
            <div className="dev-row">
              <code className="dev-code dev-grow" data-testid="sharing-install-url">
                {s.installUrl}
              </code>
              <Copy text={s.installUrl} label={t("devices.copyInstall")} />
            </div>
            <h4>{t("devices.pacAddress")}</h4>
            {s.pacUrl ? (
              <div className="dev-row">
                <code className="dev-code dev-grow" data-testid="sharing-pac-url">
                  {s.pacUrl}
                </code>
                <Copy text={s.pacUrl} label={t("devices.copyPac")} />
              </div>
            ) : (
              <p className="muted" data-testid="sharing-pac-off">
                {t("devices.pacNeedsLan")}
              </p>
            )}
          </div>
        </div>
      )}
      <label className="dev-row">
        <input
          type="checkbox"
          checked={s.allowLan}
          onChange={(e) => void set_allow_lan(e.target.checked)}
          data-testid="sharing-allow-lan"
        />
        {t("devices.allowLan")}
      </label>
      {s.allowLan && p?.isRunning && !p.allowLan && <p className="dev-warn">{t("devices.allowLanRestart")}</p>}
    </Block>
  );
}

function RemoteDevicesBlock() {
  const { t, language } = useT();
  const list = useStore(remote_devices);
  const [error, set_error] = useState<string | null>(null);
  useConnect(connect_remote_devices, () => set_error(t("devices.loadFailed")));
  const when = (iso: string) => new Date(iso).toLocaleString(language);
  return (
    <Block title={t("devices.remoteTitle")} hint={t("devices.remoteHint")} testid="remote-devices">
      <Result ok={false} text={error} />
      {list === null ? (
        <p className="muted">{t("dev.loading")}</p>
      ) : list.length === 0 ? (
        <p className="muted" data-testid="remote-devices-empty">
          {t("devices.remoteNone")}
        </p>
      ) : (
        <table className="dev-table" aria-label={t("devices.remoteTitle")}>
          <thead>
            <tr>
              <th>{t("devices.colName")}</th>
              <th>{t("devices.colAddress")}</th>
              <th>{t("devices.colRequests")}</th>
              <th>{t("devices.colFirst")}</th>
              <th>{t("devices.colLast")}</th>
            </tr>
          </thead>
          <tbody>
            {list.map((d) => (
              <tr key={d.id} data-testid="remote-device-row">
                <td className="dev-grow">{d.name}</td>
                <td className="dev-mono">{d.ipAddress}</td>
                <td>{d.requestCount.toLocaleString(language)}</td>
                <td>{when(d.firstSeen)}</td>
                <td>{when(d.lastSeen)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className="dev-row">
        <button
          type="button"
          disabled={!list?.length}
          onClick={() =>
            void clear_remote_devices().catch((e) =>
              set_error(t("devices.clearFailed", { message: EngineError.from("clear_remote_devices", e).message })),
            )
          }
          data-testid="remote-devices-clear"
        >
          {t("devices.clear")}
        </button>
      </div>
    </Block>
  );
}

export function DevicesPage() {
  const { t } = useT();
  return (
    <div className="dev-page" data-testid="settings-devices">
      <h2 className="dev-page-title">{t("devices.title")}</h2>
      <SharingBlock />
      <RemoteDevicesBlock />
    </div>
  );
}
