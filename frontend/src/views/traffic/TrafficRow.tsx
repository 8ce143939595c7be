// One row of the traffic list: its cells in the shown columns and the markers after it.
import { memo } from "react";
import { translate, type Params, type TextKey } from "../../i18n";
import type { Language } from "../../stores/appearance";
import type { Column } from "../../stores/columns";
import { remove_marker, type RequestMarker } from "../../stores/markers";
import type { Row } from "../../stores/traffic";

export const row_dom_id = (id: string) => `traffic-row-${id}`;

interface RowProps {
  row: Row;
  index: number;
  top: number;
  template: string;
  columns: readonly Column[];
  selected: boolean;
  cursor: boolean;
  marks: RequestMarker[] | undefined;
  language: Language;
  onClick: (id: string, e: React.MouseEvent) => void;
  onMenu: (id: string, e: React.MouseEvent) => void;
}

export const TrafficRow = memo(function TrafficRow({
  row,
  index,
  top,
  template,
  columns,
  selected,
  cursor,
  marks,
  language,
  onClick,
  onMenu,
}: RowProps) {
  const t = (key: TextKey, params?: Params) => translate(language, key, params);
  const cls = [
    "trow",
    index % 2 ? "odd" : "",
    selected ? "selected" : "",
    cursor ? "cursor" : "",
    row.failed ? "failed" : "",
    row.status !== null && row.status >= 400 ? "error" : "",
    marks ? "marked" : "",
  ].join(" ");
  return (
    <div
      id={row_dom_id(row.id)}
      data-testid="traffic-row"
      data-id={row.id}
      role="row"
      aria-rowindex={index + 2}
      aria-selected={selected}
      className={cls}
      style={{ transform: `translateY(${top}px)`, gridTemplateColumns: template }}
      onMouseDown={(e) => {
        if (e.shiftKey) e.preventDefault();
      }}
      onClick={(e) => onClick(row.id, e)}
      onContextMenu={(e) => onMenu(row.id, e)}
    >
      {columns.map((c) => (
        <div key={c.key} role="gridcell" className={`cell ${c.align === "end" ? "end" : ""} c-${c.key}`}>
          {c.key === "status" && row.status === null ? (row.failed ? t("row.failed") : "") : c.text(row)}
        </div>
      ))}
      {marks?.map((m) => (
        <button
          key={m.id}
          type="button"
          className="marker-badge"
          data-testid="marker"
          title={`${t("list.marker", { number: m.number })} — ${t("list.removeMarker", { number: m.number })}`}
          aria-label={t("list.removeMarker", { number: m.number })}
          tabIndex={-1}
          onClick={(e) => {
            e.stopPropagation();
            void remove_marker(m.id);
          }}
        >
          {m.number}
        </button>
      ))}
    </div>
  );
});
