// HTTPS: which hosts and applications are decrypted, which hosts pass through for an application,
// and the root CA the proxy signs with.
import { useEffect, useRef, useState } from "react";
import { useT } from "../../../i18n";
import {
  add_ssl_host,
  connect_ssl_hosts,
  dismiss_ssl_error,
  load_passthrough,
  parse_host_lines,
  passthrough,
  remove_ssl_host,
  set_passthrough,
  ssl_hosts,
  update_ssl_host,
  type SslHost,
  type SslTargetType,
} from "../../../stores/certs";
import { useStore } from "../../../stores/store";
import { CaBlock } from "./CaBlock";
import { Block, Result, useConnect } from "./parts";
import { key_matches, kSendKey } from "../../../components/keys";
import "./devices.css";

function HostRow({ entry }: { entry: SslHost }) {
  const { t } = useT();
  const [editing, set_editing] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const is_editing = editing !== null;
  useEffect(() => {
    if (is_editing) input.current?.focus();
  }, [is_editing]);
  const save = async () => {
    if (editing === null) return;
    if (editing.trim() === entry.host) return set_editing(null);
    if (await update_ssl_host(entry, { host: editing })) set_editing(null);
  };
  const kind = entry.targetType === "host" ? t("https.kindHost") : t("https.kindApp");
  return (
    <tr data-testid="ssl-host-row" data-host={entry.host}>
      <td>
        <input
          type="checkbox"
          checked={entry.enabled}
          aria-label={t("https.enabledFor", { host: entry.host })}
          onChange={(e) => void update_ssl_host(entry, { enabled: e.target.checked })}
          data-testid="ssl-host-enabled"
        />
      </td>
      <td className="dev-grow">
        {editing === null ? (
          <span className="dev-mono">{entry.host}</span>
        ) : (
          <input
            ref={input}
            value={editing}
            aria-label={t("https.editName", { host: entry.host })}
            onChange={(e) => set_editing(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void save();
              if (e.key === "Escape") {
                e.stopPropagation();
                set_editing(null);
              }
            }}
            data-testid="ssl-host-edit-input"
          />
        )}
      </td>
      <td className="muted">{kind}</td>
      <td className="dev-actions">
        {editing === null ? (
          <button
            type="button"
            onClick={() => set_editing(entry.host)}
            aria-label={t("https.editName", { host: entry.host })}
          >
            {t("dev.edit")}
          </button>
        ) : (
          <button type="button" onClick={() => void save()} data-testid="ssl-host-edit-save">
            {t("dev.save")}
          </button>
        )}
        <button
          type="button"
          onClick={() => void remove_ssl_host(entry.id)}
          aria-label={t("https.removeHost", { host: entry.host })}
          data-testid="ssl-host-remove"
        >
          {t("dev.remove")}
        </button>
      </td>
    </tr>
  );
}

function SslHostsBlock() {
  const { t } = useT();
  const s = useStore(ssl_hosts);
  const [name, set_name] = useState("");
  const [kind, set_kind] = useState<SslTargetType>("host");
  useConnect(connect_ssl_hosts, () => ssl_hosts.update({ error: t("https.loadFailed") }));
  const add = async () => {
    // What was typed while the engine answered stays: only the name it took is cleared.
    const sent = name;
    if (await add_ssl_host(sent, kind)) set_name((now) => (now === sent ? "" : now));
  };
  return (
    <Block title={t("https.hostsTitle")} hint={t("https.hostsHint")} testid="ssl-hosts">
      <form
        className="dev-row"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <select
          value={kind}
          onChange={(e) => set_kind(e.target.value as SslTargetType)}
          aria-label={t("https.kind")}
          data-testid="ssl-host-kind"
        >
          <option value="host">{t("https.kindHost")}</option>
          <option value="application">{t("https.kindApp")}</option>
        </select>
        <input
          className="dev-grow"
          value={name}
          placeholder={kind === "host" ? t("https.hostPlaceholder") : t("https.appPlaceholder")}
          aria-label={kind === "host" ? t("https.hostName") : t("https.appName")}
          onChange={(e) => {
            set_name(e.target.value);
            if (s.error) dismiss_ssl_error();
          }}
          data-testid="ssl-host-input"
        />
        <button type="submit" data-testid="ssl-host-add">
          {t("https.add")}
        </button>
      </form>
      <Result ok={false} text={s.error} testid="ssl-host-error" />
      {s.hosts === null ? (
        <p className="muted">{t("dev.loading")}</p>
      ) : s.hosts.length === 0 ? (
        <p className="muted" data-testid="ssl-hosts-empty">
          {t("https.none")}
        </p>
      ) : (
        <table className="dev-table" aria-label={t("https.hostsTitle")}>
          <tbody>
            {s.hosts.map((h) => (
              <HostRow key={h.id} entry={h} />
            ))}
          </tbody>
        </table>
      )}
    </Block>
  );
}

export function PassthroughBlock() {
  const { t } = useT();
  const p = useStore(passthrough);
  const [text, set_text] = useState<string | null>(null);
  // The text as typed now, for a save that ends after more was typed.
  const typed = useRef<string | null>(null);
  const [saved, set_saved] = useState(false);
  useEffect(() => void load_passthrough(), []);
  const shown = text ?? (p.hosts ?? []).join("\n");
  const edit = (next: string | null) => {
    typed.current = next;
    set_text(next);
  };
  const save = async () => {
    set_saved(false);
    const sent = typed.current;
    if (await set_passthrough(parse_host_lines(shown))) {
      // What was typed while the save was out stays in the field, unsaved.
      if (typed.current !== sent) return;
      edit(null);
      set_saved(true);
    }
  };
  return (
    <Block title={t("https.passTitle")} hint={t("https.passHint")} testid="passthrough">
      <textarea
        rows={4}
        value={shown}
        placeholder={t("https.passPlaceholder")}
        aria-label={t("https.passTitle")}
        aria-invalid={p.error ? true : undefined}
        onChange={(e) => {
          edit(e.target.value);
          set_saved(false);
        }}
        onKeyDown={(e) => {
          if (key_matches(e, kSendKey)) void save();
        }}
        data-testid="passthrough-input"
      />
      <div className="dev-row">
        <button type="button" onClick={() => void save()} disabled={text === null} data-testid="passthrough-save">
          {t("dev.save")}
        </button>
        {saved && <Result ok text={t("https.passSaved", { count: p.hosts?.length ?? 0 })} />}
      </div>
      <Result ok={false} text={p.error} testid="passthrough-error" />
    </Block>
  );
}

export function HttpsPage() {
  const { t } = useT();
  return (
    <div className="dev-page" data-testid="settings-https">
      <h2 className="dev-page-title">{t("https.title")}</h2>
      <SslHostsBlock />
      <PassthroughBlock />
      <CaBlock />
    </div>
  );
}
