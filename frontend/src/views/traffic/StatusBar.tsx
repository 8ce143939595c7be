import { en } from "../../i18n/en";
import { useT, type TextKey } from "../../i18n";
import { filter } from "../../stores/filter";
import { health } from "../../stores/health";
import { markers } from "../../stores/markers";
import { proxy } from "../../stores/proxy";
import { useStore } from "../../stores/store";
import { traffic } from "../../stores/traffic";

export function StatusBar({ message }: { message: string | null }) {
  const { t, language } = useT();
  const count = useStore(traffic).count;
  const f = useStore(filter);
  const p = useStore(proxy).status;
  const h = useStore(health);
  const m = useStore(markers);
  const n = (x: number) => x.toLocaleString(language);
  const health_text = !h.enabled
    ? t("status.healthOff")
    : !h.known
      ? t("status.healthUnknown")
      : h.issues.length === 0
        ? t("status.healthOk")
        : t("status.healthIssues", {
            issues: h.issues.map((k) => (`health.${k}` in en ? t(`health.${k}` as TextKey) : k)).join(", "),
          });

  return (
    <footer className="statusbar" aria-label={t("status.label")}>
      <span data-testid="exchange-count">{t("status.exchanges", { count: n(count) })}</span>
      {f.query && (
        <span data-testid="match-count">
          {f.busy && f.match_count === null
            ? t("status.filtering")
            : // While the text does not read, the list and the count are still the last good filter's.
              t(f.error ? "status.matchesLast" : "status.matches", { count: n(f.match_count ?? 0) })}
        </span>
      )}
      {message && (
        <span className="status-error" role="alert">
          {message}
        </span>
      )}
      {m.error && (
        <span className="status-error" role="alert">
          {t("status.markerError", { message: m.error })}
        </span>
      )}
      <span className="spacer" />
      <span data-testid="status-proxy">
        {p?.isRunning
          ? p.allowLan
            ? t("status.proxyOnLan", { port: p.port })
            : t("status.proxyOn", { port: p.port })
          : t("status.proxyOff")}
      </span>
      <span className={`health ${h.issues.length ? "bad" : ""}`} data-testid="status-health">
        {health_text}
      </span>
    </footer>
  );
}
