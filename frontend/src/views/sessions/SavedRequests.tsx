// Saved requests: the list, newest saved first, the picked one in the inspector, and removal after
// a confirmation that names it.
import { useEffect, useMemo, useState } from "react";
import { EngineError } from "../../client";
import { format_time, parse_timestamp } from "../../components/format";
import { useT } from "../../i18n";
import { DetailsStore } from "../../stores/details";
import { saved_requests } from "../../stores/saved_requests";
import { stored_row } from "../../stores/sessions";
import { useStore } from "../../stores/store";
import type { Row } from "../../stores/traffic";
import { Inspector } from "../inspector/Inspector";
import { ConfirmBox } from "../../components/ConfirmBox";
import { kStoredColumns, StoredList, type StoredColumn } from "./StoredList";

const saved_details = new DetailsStore(undefined, { preview: "get_saved_request_details_preview", origin: "saved" });

// Today's saves by their time, older ones by their day.
function saved_when(epoch_ms: number | undefined, language: string): string {
  if (epoch_ms === undefined || !Number.isFinite(epoch_ms)) return "";
  const d = new Date(epoch_ms);
  return d.toDateString() === new Date().toDateString() ? format_time(epoch_ms) : d.toLocaleDateString(language);
}

export function SavedRequests() {
  const { t, language } = useT();
  const s = useStore(saved_requests);
  const [picked, set_picked] = useState<string | null>(null);
  const [asking, set_asking] = useState<Row | null>(null);
  const [error, set_error] = useState<string | null>(null);
  const saved_at = useMemo(() => new Map(s.list.map((x) => [x.id, parse_timestamp(x.savedAt)])), [s.list]);
  const rows = useMemo(() => s.list.map((x, i) => stored_row(x, i + 1)), [s.list]);
  const columns: StoredColumn[] = useMemo(
    () => [
      { key: "savedAt", label: "saved.savedAt", width: "96px", text: (r) => saved_when(saved_at.get(r.id), language) },
      ...kStoredColumns.filter((c) => c.key !== "time"),
    ],
    [saved_at, language],
  );
  const row = picked === null ? undefined : rows.find((r) => r.id === picked);

  useEffect(() => {
    // No event tells of saves made elsewhere: the list is read each time it is shown.
    void saved_requests.load();
  }, []);

  const remove = async (r: Row) => {
    try {
      await saved_requests.remove(r.id);
      set_error(null);
      if (picked === r.id) set_picked(null);
    } catch (e) {
      set_error(EngineError.from("remove_saved_request", e).message);
    }
    set_asking(null);
  };

  return (
    <div className="saved-requests" data-testid="saved-requests">
      <section className="entries-column" aria-label={t("saved.list")}>
        <div className="column-bar">
          <span className="muted" data-testid="saved-count">
            {t("saved.count", { count: s.list.length })}
          </span>
          <span className="spacer" />
          <button type="button" disabled={!row} onClick={() => row && set_asking(row)} data-testid="saved-remove">
            {t("saved.remove")}
          </button>
          <button type="button" onClick={() => void saved_requests.load()} disabled={s.loading}>
            {t("saved.refresh")}
          </button>
        </div>
        {asking && (
          <ConfirmBox
            className="confirm"
            rowClassName="row-buttons"
            label={t("saved.remove")}
            yes={{
              text: t("saved.removeYes"),
              className: "danger",
              onClick: () => void remove(asking),
              testid: "saved-remove-yes",
            }}
            no={{ text: t("saved.removeNo"), onClick: () => set_asking(null) }}
            testid="saved-remove-confirm"
          >
            <p>{t("saved.removeAsk", { method: asking.method, url: asking.url })}</p>
          </ConfirmBox>
        )}
        {(error ?? s.error) && (
          <p role="alert" className="status-error pad" data-testid="saved-error">
            {error ?? t("saved.error", { message: s.error! })}
          </p>
        )}
        <StoredList
          rows={rows}
          columns={columns}
          label={t("saved.list")}
          picked={picked}
          onPick={(r) => set_picked(r.id)}
          onDelete={(r) => set_asking(r)}
          testid="saved-list"
          empty={s.known ? t("saved.none") : ""}
        />
      </section>
      <section className="stored-details pane" aria-label={t("pane.label")} data-testid="saved-details">
        {row ? <Inspector row={row} store={saved_details} stored /> : <p className="muted">{t("saved.pick")}</p>}
      </section>
    </div>
  );
}
