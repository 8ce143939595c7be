// Sources (hosts) and clients; picking one filters the list by it.
import { KeyList } from "../../components/KeyList";
import { useT } from "../../i18n";
import { filter } from "../../stores/filter";
import { quote_value } from "../../stores/filter_query";
import { clients, sources, type ClientEntry, type Source } from "../../stores/sources";
import { useStore } from "../../stores/store";
import { traffic } from "../../stores/traffic";

export const source_filter = (s: Source) => `host=${quote_value(s.host)}`;
export const client_filter = (c: ClientEntry) => `client=${quote_value(c.value)}`;

export function Sidebar() {
  const { t, language } = useT();
  const src = useStore(sources);
  const cl = useStore(clients);
  const text = useStore(filter).text;
  // A source counts the exchanges the list holds from it, and goes once the engine has trimmed
  // them all, as it does for a source whose exchanges were removed.
  const held = useStore(traffic.hosts);
  const by_count = (src ?? [])
    .map((s) => ({ ...s, requestCount: held.get(s.host) ?? 0 }))
    .filter((s) => s.requestCount > 0)
    .sort((a, b) => b.requestCount - a.requestCount || a.host.localeCompare(b.host));
  const by_seen = [...(cl ?? [])].sort((a, b) =>
    a.lastSeenAt < b.lastSeenAt ? 1 : a.lastSeenAt > b.lastSeenAt ? -1 : 0,
  );
  const pick = (q: string) => {
    // Picking the active one again shows everything.
    filter.set_text(text === q ? "" : q);
  };

  return (
    <nav className="sidebar" aria-label={t("sidebar.label")}>
      <h2 id="sources-h">{t("sidebar.sources")}</h2>
      {src === null ? null : by_count.length === 0 ? (
        <p className="muted">{t("sidebar.noSources")}</p>
      ) : (
        <KeyList
          items={by_count}
          label={t("sidebar.sources")}
          itemKey={(s) => s.host}
          testid="sources"
          isSelected={(s) => text === source_filter(s)}
          onPick={(s) => pick(source_filter(s))}
          render={(s) => (
            <>
              <svg className={`lock ${s.isSecure ? "secure" : ""}`} viewBox="0 0 12 12" aria-hidden="true">
                {s.isSecure ? (
                  <>
                    <rect x="2" y="5" width="8" height="6" rx="1" fill="currentColor" />
                    <path d="M4 5V3.5a2 2 0 0 1 4 0V5" fill="none" stroke="currentColor" strokeWidth="1.4" />
                  </>
                ) : (
                  <circle cx="6" cy="7" r="2" fill="currentColor" />
                )}
              </svg>
              <span className="name">{s.host}</span>
              <span className="count">{s.requestCount.toLocaleString(language)}</span>
            </>
          )}
        />
      )}
      <h2 id="clients-h">{t("sidebar.clients")}</h2>
      {cl === null ? null : by_seen.length === 0 ? (
        <p className="muted">{t("sidebar.noClients")}</p>
      ) : (
        <KeyList
          items={by_seen}
          label={t("sidebar.clients")}
          itemKey={(c) => `${c.kind}:${c.value}`}
          testid="clients"
          isSelected={(c) => text === client_filter(c)}
          onPick={(c) => pick(client_filter(c))}
          render={(c) => (
            <>
              {c.icon ? (
                <img className="icon" src={`data:image/png;base64,${c.icon}`} alt="" />
              ) : (
                <span className="icon" aria-hidden="true" />
              )}
              <span className="name">{c.displayName}</span>
              {c.kind === "remoteIp" && <span className="tag">{t("sidebar.remote")}</span>}
              {c.runtime === "simulator" && <span className="tag">{t("sidebar.simulator")}</span>}
            </>
          )}
        />
      )}
    </nav>
  );
}
