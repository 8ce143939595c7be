// The selected exchange. The full inspector comes later; this shows what the row knows.
import { forwardRef, useState } from "react";
import { format_duration, format_size } from "../../components/format";
import { useT } from "../../i18n";
import { selection } from "../../stores/selection";
import { useStore } from "../../stores/store";
import { traffic } from "../../stores/traffic";
import { extra_tabs } from "../inspector/extra_tabs";

export const DetailPane = forwardRef<HTMLElement>(function DetailPane(_props, ref) {
  const { t } = useT();
  const sel = useStore(selection);
  useStore(traffic);
  const id = sel.cursor ?? (sel.selected.size === 1 ? [...sel.selected][0]! : null);
  const row = id === null ? undefined : traffic.row(id);
  const [tab, set_tab] = useState("overview");
  const tabs = row ? extra_tabs.filter((x) => x.applies(row)) : [];
  const shown = tabs.find((x) => x.id === tab);
  const ids = ["overview", ...tabs.map((x) => x.id)];
  const on_tab_key = (e: React.KeyboardEvent) => {
    const d = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (!d) return;
    e.preventDefault();
    const at = Math.max(0, ids.indexOf(shown ? tab : "overview"));
    set_tab(ids[(at + d + ids.length) % ids.length]!);
  };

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
          {tabs.length > 0 && (
            <div role="tablist" className="pane-tabs" onKeyDown={on_tab_key}>
              {ids.map((x) => (
                <button
                  key={x}
                  type="button"
                  role="tab"
                  aria-selected={(shown ? tab : "overview") === x}
                  tabIndex={(shown ? tab : "overview") === x ? 0 : -1}
                  onClick={() => set_tab(x)}
                >
                  {x === "overview" ? t("pane.status") : t(tabs.find((y) => y.id === x)!.label)}
                </button>
              ))}
            </div>
          )}
          {shown ? (
            <div role="tabpanel" className="pane-tab">{shown.render(row)}</div>
          ) : (
          <>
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
        </>
      )}
    </section>
  );
});
