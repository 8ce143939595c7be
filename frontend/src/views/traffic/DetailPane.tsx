// The selected exchange. The full inspector comes later; this shows what the row knows.
import { forwardRef } from "react";
import { format_duration, format_size } from "../../components/format";
import { useT } from "../../i18n";
import { selection } from "../../stores/selection";
import { useStore } from "../../stores/store";
import { traffic } from "../../stores/traffic";

export const DetailPane = forwardRef<HTMLElement>(function DetailPane(_props, ref) {
  const { t } = useT();
  const sel = useStore(selection);
  useStore(traffic);
  const id = sel.cursor ?? (sel.selected.size === 1 ? [...sel.selected][0]! : null);
  const row = id === null ? undefined : traffic.row(id);

  return (
    <section className="pane" aria-label={t("pane.label")} tabIndex={-1} ref={ref} data-testid="detail-pane">
      {sel.selected.size > 1 ? (
        <p className="muted">{t("pane.many", { count: sel.selected.size })}</p>
      ) : !row ? (
        <p className="muted">{t("pane.none")}</p>
      ) : (
        <>
          <h2 className="pane-title">
            <span className="method">{row.method}</span> <span className="url">{row.url}</span>
          </h2>
          <dl>
            <dt>{t("pane.status")}</dt>
            <dd>
              {row.status ?? (row.failed ? t("row.failed") : t("row.pending"))}
              {row.duration !== null ? ` · ${format_duration(row.duration)}` : ""}
              {row.responseSize !== null ? ` · ${format_size(row.responseSize)}` : ""}
            </dd>
            {row.client && (
              <>
                <dt>{t("pane.client")}</dt>
                <dd>{row.client}</dd>
              </>
            )}
          </dl>
          <p className="muted">{t("pane.later")}</p>
        </>
      )}
    </section>
  );
});
