// MCP: the server agents talk to, where they reach it, the clients that connected, whether answers
// hide sensitive data, and the command-line bridge. A "connect" link opens this page for one client.
import { useEffect, useState } from "react";
import { useT, type TextKey } from "../../../i18n";
import {
  client_config,
  connect_mcp,
  force_stop_mcp,
  install_command,
  mcp,
  set_hide_sensitive,
  start_mcp,
  stop_mcp,
  type McpAction,
  type McpClientTarget,
  type McpScope,
} from "../../../stores/mcp";
import { useStore } from "../../../stores/store";
import { Block, ConfirmButton, Result, useConnect } from "./parts";
import { settings_link_params } from "../settings_channel";
import "./devices.css";

const kClients: McpClientTarget[] = ["vscode", "cursor", "codex", "claude-code", "jetbrains"];

export interface ConnectRequest {
  client: McpClientTarget;
  scope: McpScope | null;
}

// The client a "connect" link asked for, from this window's query.
export function connect_request_of(search: string): ConnectRequest | null {
  const q = new URLSearchParams(search);
  const client = kClients.find((c) => c === q.get("client"));
  if (!client) return null;
  const scope = q.get("scope");
  return { client, scope: scope === "user" || scope === "workspace" ? scope : null };
}

function ErrorAt({ action }: { action: McpAction }) {
  const e = useStore(mcp).error;
  return <Result ok={false} text={e?.action === action ? e.text : null} testid={`mcp-error-${action}`} />;
}

function ServerBlock() {
  const { t } = useT();
  const s = useStore(mcp);
  const e = s.endpoint;
  const running = e?.running ?? false;
  return (
    <Block title={t("mcp.serverTitle")} hint={t("mcp.serverHint")} testid="mcp-server">
      <div className="dev-row">
        <span data-testid="mcp-state" role="status" className={running ? "dev-ok" : "muted"}>
          {!e ? t("dev.loading") : running ? t("mcp.running") : t("mcp.stopped")}
        </span>
        <span className="spacer" />
        {running ? (
          <>
            <button
              type="button"
              disabled={s.busy !== null}
              onClick={() => void stop_mcp()}
              data-testid="mcp-stop"
              title={t("mcp.stopHint")}
            >
              {t("mcp.stop")}
            </button>
            <ConfirmButton
              label={t("mcp.forceStop")}
              explain={t("mcp.forceStopExplain")}
              onConfirm={() => void force_stop_mcp()}
              disabled={s.busy !== null}
              danger
              testid="mcp-force-stop"
            />
          </>
        ) : (
          <button
            type="button"
            className="primary"
            disabled={s.busy !== null || !e}
            onClick={() => void start_mcp()}
            data-testid="mcp-start"
            title={t("mcp.startHint")}
          >
            {t("mcp.start")}
          </button>
        )}
      </div>
      <ErrorAt action="start" />
      <ErrorAt action="stop" />
      <ErrorAt action="forceStop" />
      {e?.stdio ? (
        <div data-testid="mcp-endpoint">
          <h4>{t("mcp.endpoint")}</h4>
          <code className="dev-code" data-testid="mcp-endpoint-command">
            {[e.stdio.command, ...e.stdio.args].join(" ")}
          </code>
        </div>
      ) : (
        e?.stdioUnavailable && (
          <p className="dev-warn" data-testid="mcp-endpoint-unavailable">
            {t(`mcp.unavailable.${e.stdioUnavailable}` as TextKey)}
          </p>
        )
      )}
    </Block>
  );
}

function ClientsBlock() {
  const { t, language } = useT();
  const list = useStore(mcp).endpoint?.connections ?? null;
  return (
    <Block title={t("mcp.clientsTitle")} hint={t("mcp.clientsHint")} testid="mcp-clients">
      {list === null ? (
        <p className="muted">{t("dev.loading")}</p>
      ) : list.length === 0 ? (
        <p className="muted" data-testid="mcp-clients-empty">
          {t("mcp.clientsNone")}
        </p>
      ) : (
        <table className="dev-table" aria-label={t("mcp.clientsTitle")}>
          <thead>
            <tr>
              <th>{t("mcp.colClient")}</th>
              <th>{t("mcp.colVersion")}</th>
              <th>{t("mcp.colLast")}</th>
            </tr>
          </thead>
          <tbody>
            {list.map((c) => (
              <tr key={c.client} data-testid="mcp-client-row" data-client={c.client}>
                <td className="dev-grow">{t(`mcp.client.${c.client}` as TextKey)}</td>
                <td className="dev-mono">{c.version ?? "—"}</td>
                <td>{new Date(c.lastConnectedAt).toLocaleString(language)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Block>
  );
}

function ConnectBlock({ request, onDone }: { request: ConnectRequest; onDone: () => void }) {
  const { t } = useT();
  const s = useStore(mcp);
  const stdio = s.endpoint?.stdio ?? null;
  const name = t(`mcp.client.${request.client}` as TextKey);
  return (
    <Block title={t("mcp.connectTitle", { client: name })} testid="mcp-connect">
      <p>
        {t(
          request.scope === "workspace"
            ? "mcp.connectWorkspace"
            : request.scope === "user"
              ? "mcp.connectUser"
              : "mcp.connectAny",
          { client: name },
        )}
      </p>
      {stdio ? (
        <code className="dev-code" data-testid="mcp-connect-config">
          {client_config(request.client, stdio, request.scope)}
        </code>
      ) : (
        <div className="dev-row">
          <span className="dev-warn">{t("mcp.connectNeedsServer")}</span>
          {!s.endpoint?.running && (
            <button type="button" className="primary" disabled={s.busy !== null} onClick={() => void start_mcp()}>
              {t("mcp.start")}
            </button>
          )}
        </div>
      )}
      <p className="muted">{t("mcp.connectThen", { client: name })}</p>
      <button type="button" onClick={onDone}>
        {t("mcp.connectDone")}
      </button>
    </Block>
  );
}

function PrivacyBlock() {
  const { t } = useT();
  const s = useStore(mcp);
  return (
    <Block title={t("mcp.privacyTitle")} testid="mcp-privacy">
      <label className="dev-row">
        <input
          type="checkbox"
          checked={s.hideSensitiveData ?? false}
          disabled={s.hideSensitiveData === null || s.busy === "privacy"}
          onChange={(e) => void set_hide_sensitive(e.target.checked)}
          data-testid="mcp-hide-sensitive"
        />
        {t("mcp.hideSensitive")}
      </label>
      <p className="muted dev-hint">{t("mcp.hideSensitiveHint")}</p>
      <ErrorAt action="privacy" />
    </Block>
  );
}

function CommandBlock() {
  const { t } = useT();
  const c = useStore(mcp).command;
  const busy = useStore(mcp).busy;
  return (
    <Block title={t("mcp.commandTitle")} hint={t("mcp.commandHint")} testid="mcp-command">
      <p data-testid="mcp-command-state" className={c?.state === "installed" ? "dev-ok" : undefined}>
        {c ? t(`mcp.command.${c.state}` as TextKey) : t("dev.loading")}
      </p>
      {c?.resolvedPath && (
        <p className="muted">
          {t("mcp.commandLink")} <span className="dev-mono">{c.resolvedPath}</span>
        </p>
      )}
      {c?.canInstall && c.state !== "installed" && (
        <ConfirmButton
          label={t("mcp.install")}
          explain={t("mcp.installExplain", { path: c.expectedPath ?? "corvane-mcp" })}
          onConfirm={() => void install_command()}
          disabled={busy !== null}
          testid="mcp-install"
        />
      )}
      <ErrorAt action="install" />
    </Block>
  );
}

// What the link that opened the page named beyond its section.
const request_of_params = (p: Record<string, string>) =>
  p.client ? connect_request_of(`?${new URLSearchParams(p)}`) : null;

export function McpPage() {
  const { t } = useT();
  // From this window's address, or from a link followed while the window was open already.
  const [request, set_request] = useState<ConnectRequest | null>(
    () => request_of_params(settings_link_params.get()) ?? connect_request_of(window.location.search),
  );
  const [failed, set_failed] = useState(false);
  useConnect(connect_mcp, () => set_failed(true));
  useEffect(
    () =>
      settings_link_params.subscribe(() => {
        const r = request_of_params(settings_link_params.get());
        if (r) set_request(r);
      }),
    [],
  );
  return (
    <div className="dev-page" data-testid="settings-mcp">
      <h2 className="dev-page-title">{t("mcp.title")}</h2>
      {failed && <Result ok={false} text={t("mcp.loadFailed")} />}
      {request && <ConnectBlock request={request} onDone={() => set_request(null)} />}
      <ServerBlock />
      <ClientsBlock />
      <PrivacyBlock />
      <CommandBlock />
    </div>
  );
}
