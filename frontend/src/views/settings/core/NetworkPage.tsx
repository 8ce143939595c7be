// The network: a parent proxy the traffic goes through (with its credentials), the hosts that skip
// it, DNS, and the PROXY protocol. The engine judges the whole form on save; its sentence shows at
// the field it is about.
import { useEffect, useState } from "react";
import { useT, type TextKey } from "../../../i18n";
import {
  connect_settings,
  parse_host_list,
  save_network,
  settings,
  type NetworkConfig,
  type NetworkConfigInput,
  type NetworkField,
} from "../../../stores/settings";
import { useStore } from "../../../stores/store";
import { useConnected, type Outcome, OutcomeLine } from "./common";

interface Form {
  useParent: boolean;
  kind: "http" | "socks5";
  host: string;
  port: string;
  username: string;
  password: string;
  noProxy: string;
  builtinResolver: boolean;
  positiveTtl: string;
  negativeTtl: string;
  proxyProtocol: boolean;
}

export function form_from(c: NetworkConfig): Form {
  const p = c.parentProxy;
  return {
    useParent: !!p,
    kind: p?.kind ?? "http",
    host: p?.host ?? "",
    port: p ? String(p.port) : "",
    username: p?.username ?? "",
    password: p?.password ?? "",
    noProxy: c.noProxyHosts.join("\n"),
    builtinResolver: c.useBuiltinResolver,
    positiveTtl: String(c.dnsPositiveTtlMax),
    negativeTtl: String(c.dnsNegativeTtl),
    proxyProtocol: c.acceptProxyProtocol,
  };
}

const whole = (s: string) => /^\d+$/.test(s.trim()) && Number(s) <= 4_294_967_295;

// The record to send, or the field a number cannot be read from. Blank credentials are left out
// (both blank means none); one given and one blank is for the engine to refuse.
export function config_from(
  f: Form,
): { config: NetworkConfigInput } | { field: NetworkField | "positiveTtl" | "negativeTtl"; key: TextKey } {
  if (f.useParent && !(whole(f.port) && Number(f.port) <= 65535))
    return { field: "port", key: "settings.network.portNumber" };
  if (!whole(f.positiveTtl)) return { field: "positiveTtl", key: "settings.network.seconds" };
  if (!whole(f.negativeTtl)) return { field: "negativeTtl", key: "settings.network.seconds" };
  const both_blank = f.username === "" && f.password === "";
  return {
    config: {
      parentProxy: f.useParent
        ? {
            kind: f.kind,
            host: f.host,
            port: Number(f.port),
            ...(both_blank
              ? {}
              : { username: f.username === "" ? null : f.username, password: f.password === "" ? null : f.password }),
          }
        : null,
      noProxyHosts: parse_host_list(f.noProxy),
      useBuiltinResolver: f.builtinResolver,
      dnsPositiveTtlMax: Number(f.positiveTtl),
      dnsNegativeTtl: Number(f.negativeTtl),
      acceptProxyProtocol: f.proxyProtocol,
    },
  };
}

export function NetworkPage() {
  const { t } = useT();
  const failure = useConnected(connect_settings);
  const stored = useStore(settings).network;
  const [form, set_form] = useState<Form | null>(null);
  const [dirty, set_dirty] = useState(false);
  const [fault, set_fault] = useState<{ field: string; message: string } | null>(null);
  const [outcome, set_outcome] = useState<Outcome>(null);
  const [show_password, set_show_password] = useState(false);

  useEffect(() => {
    if (stored && !dirty) set_form(form_from(stored));
  }, [stored, dirty]);

  if (!form)
    return (
      <div className="settings-page">
        <h2>{t("settings.section.network")}</h2>
        <p className="settings-note">{failure ?? t("settings.loading")}</p>
      </div>
    );

  const edit = (patch: Partial<Form>) => {
    set_form({ ...form, ...patch });
    set_dirty(true);
    set_outcome(null);
  };

  const save = async (e: React.FormEvent) => {
    e.preventDefault();
    const built = config_from(form);
    if ("field" in built) {
      set_fault({ field: built.field, message: t(built.key) });
      return;
    }
    const refused = await save_network(built.config);
    if (refused) {
      set_fault(refused);
      return;
    }
    set_fault(null);
    set_dirty(false);
    set_outcome({ ok: true, text: t("settings.network.saved") });
  };

  // One labelled field of the grid, with the refusal about it beneath.
  const field = (
    id: string,
    name: string,
    label: TextKey,
    value: string,
    set: (v: string) => void,
    type = "text",
    testid?: string,
  ) => (
    <>
      <label htmlFor={id}>{t(label)}</label>
      <div>
        <input
          id={id}
          type={type}
          autoComplete="off"
          value={value}
          onChange={(e) => set(e.target.value)}
          {...invalid(name)}
          data-testid={testid}
        />
        {at(name)}
      </div>
    </>
  );

  const at = (field: string) =>
    fault?.field === field ? (
      <p className="settings-field-error" id={`net-${field}-error`} role="alert" data-testid={`network-error-${field}`}>
        {fault.message}
      </p>
    ) : null;
  const invalid = (field: string) =>
    fault?.field === field ? { "aria-invalid": true as const, "aria-describedby": `net-${field}-error` } : {};

  return (
    <form className="settings-page" onSubmit={save} noValidate data-testid="network-form">
      <h2>{t("settings.section.network")}</h2>
      {failure && (
        <p className="settings-error" role="alert">
          {failure}
        </p>
      )}

      <section className="settings-group" aria-labelledby="net-parent">
        <h3 id="net-parent">{t("settings.network.parent")}</h3>
        <label className="settings-check">
          <input
            type="checkbox"
            checked={form.useParent}
            onChange={(e) => edit({ useParent: e.target.checked })}
            data-testid="network-use-parent"
          />
          {t("settings.network.useParent")}
        </label>
        {form.useParent && (
          <div className="settings-grid">
            <label htmlFor="net-kind">{t("settings.network.kind")}</label>
            <select
              id="net-kind"
              value={form.kind}
              onChange={(e) => edit({ kind: e.target.value as Form["kind"] })}
              data-testid="network-kind"
            >
              <option value="http">HTTP</option>
              <option value="socks5">SOCKS5</option>
            </select>
            {field(
              "net-host",
              "host",
              "settings.network.host",
              form.host,
              (host) => edit({ host }),
              "text",
              "network-host",
            )}
            {field(
              "net-port",
              "port",
              "settings.network.port",
              form.port,
              (port) => edit({ port }),
              "number",
              "network-port",
            )}
            {field(
              "net-user",
              "username",
              "settings.network.username",
              form.username,
              (username) => edit({ username }),
              "text",
              "network-username",
            )}
            <label htmlFor="net-password">{t("settings.network.password")}</label>
            <div>
              <div className="settings-row">
                <input
                  id="net-password"
                  type={show_password ? "text" : "password"}
                  autoComplete="off"
                  value={form.password}
                  onChange={(e) => edit({ password: e.target.value })}
                  {...invalid("password")}
                  data-testid="network-password"
                />
                <button type="button" aria-pressed={show_password} onClick={() => set_show_password(!show_password)}>
                  {show_password ? t("settings.network.hide") : t("settings.network.show")}
                </button>
              </div>
              {at("password")}
            </div>
          </div>
        )}
        <p className="settings-note">{t("settings.network.credentialsHint")}</p>
      </section>

      <section className="settings-group" aria-labelledby="net-bypass">
        <h3 id="net-bypass">{t("settings.network.noProxy")}</h3>
        <label htmlFor="net-noproxy" className="settings-note">
          {t("settings.network.noProxyHint")}
        </label>
        <textarea
          id="net-noproxy"
          rows={4}
          value={form.noProxy}
          onChange={(e) => edit({ noProxy: e.target.value })}
          {...invalid("noProxyHosts")}
          data-testid="network-noproxy"
          style={{ width: "100%", maxWidth: 420, display: "block" }}
        />
        {at("noProxyHosts")}
      </section>

      <section className="settings-group" aria-labelledby="net-dns">
        <h3 id="net-dns">{t("settings.network.dns")}</h3>
        <label className="settings-check">
          <input
            type="checkbox"
            checked={form.builtinResolver}
            onChange={(e) => edit({ builtinResolver: e.target.checked })}
            data-testid="network-hickory"
          />
          {t("settings.network.ownResolver")}
        </label>
        <div className="settings-grid">
          {field(
            "net-ttl-pos",
            "positiveTtl",
            "settings.network.positiveTtl",
            form.positiveTtl,
            (positiveTtl) => edit({ positiveTtl }),
            "number",
          )}
          {field(
            "net-ttl-neg",
            "negativeTtl",
            "settings.network.negativeTtl",
            form.negativeTtl,
            (negativeTtl) => edit({ negativeTtl }),
            "number",
          )}
        </div>
      </section>

      <section className="settings-group" aria-labelledby="net-pp">
        <h3 id="net-pp">{t("settings.network.proxyProtocol")}</h3>
        <label className="settings-check">
          <input
            type="checkbox"
            checked={form.proxyProtocol}
            onChange={(e) => edit({ proxyProtocol: e.target.checked })}
            data-testid="network-proxy-protocol"
          />
          {t("settings.network.acceptProxyProtocol")}
        </label>
        <p className="settings-note">{t("settings.network.proxyProtocolHint")}</p>
      </section>

      {at("form")}
      <div className="settings-row">
        <button type="submit" disabled={!dirty} data-testid="network-save">
          {t("settings.save")}
        </button>
        <button
          type="button"
          disabled={!dirty}
          onClick={() => {
            set_dirty(false);
            set_fault(null);
            if (stored) set_form(form_from(stored));
          }}
        >
          {t("settings.network.revert")}
        </button>
      </div>
      <OutcomeLine outcome={outcome} testid="network-outcome" />
    </form>
  );
}
