// The comparison: the pooled exchanges, and the two on the sides with what differs marked.
import { useEffect, useMemo, useState } from "react";
import type { RequestDetailsPreview } from "../../client/generated";
import { format_size } from "../../components/format";
import { useT, type T } from "../../i18n";
import { diff, diff_error_text, ensure_diff_connected, type DiffEntry, type DiffSide } from "../../stores/diff";
import { useStore } from "../../stores/store";
import { header_value, utf8_or_null } from "../replay/bytes";
import { compare_headers, compare_lines, type Mark } from "./compare";
import "../replay/replay.css";

function useDetails(entry: DiffEntry | undefined) {
  const [state, set_state] = useState<{ key: string; details: RequestDetailsPreview | null } | null>(null);
  const key = entry ? `${entry.id}@${entry.version}` : "";
  useEffect(() => {
    if (!entry) return;
    let live = true;
    diff.entry_details(entry).then(
      (details) => live && set_state({ key, details }),
      () => live && set_state({ key, details: null }),
    );
    return () => {
      live = false;
    };
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  return state?.key === key ? state.details : undefined;
}

function body_text(t: T, d: RequestDetailsPreview, which: "request" | "response"): string {
  const part = which === "request" ? d.request : d.response;
  const size = which === "request" ? d.requestBodySize : d.responseBodySize;
  const body = part?.body ?? null;
  if (!body || body.length === 0) return size ? t("diff.bodyLeftOut", { size: format_size(size) }) : t("diff.noBody");
  const text = utf8_or_null(body);
  if (text === null) return t("diff.binary", { size: format_size(body.length) });
  // JSON is compared in one shape, so a change of layout alone is no difference.
  if (/json/i.test(header_value(part?.headers ?? [], "content-type") ?? "")) {
    try {
      return JSON.stringify(JSON.parse(text), null, 2);
    } catch {
      // Not valid JSON after all: compared as it stands.
    }
  }
  return text;
}

function MarkLabel({ mark }: { mark: Mark }) {
  const { t } = useT();
  if (mark === "same") return null;
  return <span className="sr-only">{` (${t(`diff.mark.${mark}`)})`}</span>;
}

function HeaderTable({
  title,
  left,
  right,
  only,
}: {
  title: string;
  left: [string, string][];
  right: [string, string][];
  only: boolean;
}) {
  const rows = compare_headers(left, right).filter((r) => !only || r.mark !== "same");
  return (
    <section className="diff-section" aria-label={title}>
      <h3>{title}</h3>
      <table className="diff-table" data-testid="diff-headers">
        <tbody>
          {rows.map((r, i) => (
            <tr key={i} className={`mark-${r.mark}`} data-mark={r.mark} data-testid="diff-header-row">
              <th scope="row">
                {r.name}
                <MarkLabel mark={r.mark} />
              </th>
              <td className="l">{r.left ?? ""}</td>
              <td className="r">{r.right ?? ""}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

// Bodies can be long: past this many rows the rest is summed up instead of drawn.
const kBodyRowsShown = 2000;

function BodyDiff({ title, left, right, only }: { title: string; left: string; right: string; only: boolean }) {
  const { t } = useT();
  const rows = useMemo(() => compare_lines(left, right), [left, right]);
  const shown = (only ? rows.filter((r) => r.mark !== "same") : rows).slice(0, kBodyRowsShown);
  const changes = rows.filter((r) => r.mark !== "same").length;
  return (
    <section className="diff-section" aria-label={title}>
      <h3>
        {title} <span className="muted">{changes ? t("diff.changes", { count: changes }) : t("diff.noChanges")}</span>
      </h3>
      <div className="diff-body" tabIndex={0} data-testid="diff-body">
        {shown.map((r, i) => (
          <div key={i} className={`diff-line mark-${r.mark}`} data-mark={r.mark}>
            <pre className="l">{r.left ?? ""}</pre>
            <pre className="r">
              {r.right ?? ""}
              <MarkLabel mark={r.mark} />
            </pre>
          </div>
        ))}
      </div>
    </section>
  );
}

function Comparison({ left, right }: { left: DiffEntry; right: DiffEntry }) {
  const { t } = useT();
  const l = useDetails(left);
  const r = useDetails(right);
  const [only, set_only] = useState(false);
  if (l === undefined || r === undefined) return <p className="muted">{t("diff.loading")}</p>;
  if (!l || !r)
    return (
      <p role="alert" className="error">
        {t("diff.gone")}
      </p>
    );
  const line = (d: RequestDetailsPreview) => `${d.request.method} ${d.request.url}`;
  const status = (d: RequestDetailsPreview) => (d.response ? String(d.response.status) : "—");
  const mark = (a: string, b: string): Mark => (a === b ? "same" : "changed");
  return (
    <div className="comparison" data-testid="comparison">
      <label className="only-changes">
        <input type="checkbox" checked={only} onChange={(e) => set_only(e.target.checked)} /> {t("diff.onlyChanges")}
      </label>
      <table className="diff-table">
        <thead>
          <tr>
            <th />
            <th>{t("diff.left")}</th>
            <th>{t("diff.right")}</th>
          </tr>
        </thead>
        <tbody>
          <tr className={`mark-${mark(line(l), line(r))}`} data-mark={mark(line(l), line(r))}>
            <th scope="row">{t("diff.requestLine")}</th>
            <td className="l">{line(l)}</td>
            <td className="r">{line(r)}</td>
          </tr>
          <tr className={`mark-${mark(status(l), status(r))}`} data-mark={mark(status(l), status(r))}>
            <th scope="row">{t("diff.status")}</th>
            <td className="l">{status(l)}</td>
            <td className="r">{status(r)}</td>
          </tr>
        </tbody>
      </table>
      <HeaderTable title={t("diff.requestHeaders")} left={l.request.headers} right={r.request.headers} only={only} />
      <HeaderTable
        title={t("diff.responseHeaders")}
        left={l.response?.headers ?? []}
        right={r.response?.headers ?? []}
        only={only}
      />
      <BodyDiff
        title={t("diff.requestBody")}
        left={body_text(t, l, "request")}
        right={body_text(t, r, "request")}
        only={only}
      />
      <BodyDiff
        title={t("diff.responseBody")}
        left={body_text(t, l, "response")}
        right={body_text(t, r, "response")}
        only={only}
      />
    </div>
  );
}

function PoolRow({ entry, side }: { entry: DiffEntry; side: DiffSide | null }) {
  const { t } = useT();
  const s = entry.summary;
  const assign = (to: DiffSide) => void diff.act({ type: "assign", id: entry.id, side: to });
  return (
    <li className={`pool-row ${side ?? ""}`} data-testid="diff-entry" data-side={side ?? ""}>
      <span className="side-badge">{side === "left" ? t("diff.left") : side === "right" ? t("diff.right") : ""}</span>
      <span className="method">{s.method}</span>
      <span className="url" title={s.url}>
        {s.displayUrl ?? s.url}
      </span>
      <span className="status">{s.status ?? "—"}</span>
      <button
        type="button"
        onClick={() => assign("left")}
        disabled={side === "left"}
        title={t("diff.toLeft")}
        aria-label={t("diff.toLeft")}
      >
        ◧
      </button>
      <button
        type="button"
        onClick={() => assign("right")}
        disabled={side === "right"}
        title={t("diff.toRight")}
        aria-label={t("diff.toRight")}
      >
        ◨
      </button>
      <button
        type="button"
        onClick={() => void diff.act({ type: "remove", id: entry.id })}
        title={t("diff.remove")}
        aria-label={t("diff.remove")}
      >
        ×
      </button>
    </li>
  );
}

export function DiffView() {
  const { t } = useT();
  const s = useStore(diff);
  useEffect(ensure_diff_connected, []);
  const { entries, leftId, rightId } = s.pool;
  const left = diff.entry(leftId);
  const right = diff.entry(rightId);
  return (
    <main className="diff-view" data-testid="diff-view" aria-label={t("diff.title")}>
      <header className="diff-head">
        <h1>{t("diff.title")}</h1>
        <span className="spacer" />
        <button type="button" onClick={() => void diff.act({ type: "swap" })} disabled={!left && !right}>
          {t("diff.swap")}
        </button>
        <button type="button" onClick={() => void diff.act({ type: "clear" })} disabled={entries.length === 0}>
          {t("diff.clear")}
        </button>
      </header>
      {s.error && (
        <p role="alert" className="error" data-testid="diff-error">
          {diff_error_text(t, s.error)}
        </p>
      )}
      {entries.length === 0 ? (
        <p className="muted">{t("diff.poolEmpty")}</p>
      ) : (
        <ul className="pool" aria-label={t("diff.pool")}>
          {entries.map((e) => (
            <PoolRow key={e.id} entry={e} side={e.id === leftId ? "left" : e.id === rightId ? "right" : null} />
          ))}
        </ul>
      )}
      {left && right ? (
        <Comparison left={left} right={right} />
      ) : (
        entries.length > 0 && <p className="muted">{t("diff.pickSides")}</p>
      )}
    </main>
  );
}
