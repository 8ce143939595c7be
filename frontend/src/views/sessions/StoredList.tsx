// A list of exchanges kept on disk (a session's entries, saved requests): only the visible rows are
// in the DOM; arrows, PageUp/PageDown, Home and End move the picked row, Delete asks to remove it.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useRef } from "react";
import { list_target } from "../../components/list_keys";
import { useT, type TextKey } from "../../i18n";
import type { Row } from "../../stores/traffic";
import { kColumns } from "../../stores/columns";

export interface StoredColumn {
  key: string;
  label: TextKey;
  width: string;
  align?: "end";
  text(row: Row, index: number): string;
}

const column = (key: string, width: string): StoredColumn => {
  const c = kColumns.find((x) => x.key === key)!;
  return { key, label: c.label, width, align: c.align === "end" ? "end" : undefined, text: (r) => c.text(r) };
};

export const kStoredColumns: StoredColumn[] = [
  column("status", "52px"),
  column("method", "64px"),
  column("host", "minmax(80px, 1fr)"),
  column("path", "minmax(80px, 2fr)"),
  column("size", "64px"),
  column("time", "96px"),
];

const kRowHeight = 24;

export function StoredList({
  rows,
  columns,
  label,
  picked,
  onPick,
  onDelete,
  testid,
  empty,
}: {
  rows: readonly Row[];
  columns: StoredColumn[];
  label: string;
  picked: string | null;
  onPick(row: Row): void;
  onDelete?(row: Row): void;
  testid: string;
  empty: string;
}) {
  const { t } = useT();
  const scroller = useRef<HTMLDivElement>(null);
  const virt = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => kRowHeight,
    overscan: 8,
  });
  const at = picked === null ? -1 : rows.findIndex((r) => r.id === picked);
  const template = columns.map((c) => c.width).join(" ");

  useEffect(() => {
    if (at >= 0) virt.scrollToIndex(at);
    // Only when the picked row changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [at]);

  const on_key = (e: React.KeyboardEvent) => {
    if (rows.length === 0) return;
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight ?? 240) / kRowHeight) - 1);
    const to = list_target(e.key, at < 0 ? null : at, rows.length, { page });
    if (to !== undefined) {
      e.preventDefault();
      onPick(rows[to]!);
    } else if (e.key === "Delete" && onDelete && at >= 0) {
      e.preventDefault();
      onDelete(rows[at]!);
    }
  };

  return (
    <div
      className="stored-list"
      role="grid"
      aria-label={label}
      aria-rowcount={rows.length + 1}
      tabIndex={0}
      aria-activedescendant={at >= 0 ? `${testid}-row-${at}` : undefined}
      onKeyDown={on_key}
      data-testid={testid}
    >
      <div className="stored-head" role="row" aria-rowindex={1} style={{ gridTemplateColumns: template }}>
        {columns.map((c) => (
          <span key={c.key} role="columnheader" className={c.align === "end" ? "end" : ""}>
            {t(c.label)}
          </span>
        ))}
      </div>
      <div className="stored-body" ref={scroller}>
        {rows.length === 0 ? (
          <p className="muted stored-empty">{empty}</p>
        ) : (
          <div style={{ height: virt.getTotalSize(), position: "relative" }}>
            {virt.getVirtualItems().map((v) => {
              const row = rows[v.index]!;
              return (
                <div
                  key={row.id}
                  id={`${testid}-row-${v.index}`}
                  role="row"
                  aria-rowindex={v.index + 2}
                  aria-selected={v.index === at}
                  className={`stored-row${v.index % 2 ? " odd" : ""}${v.index === at ? " picked" : ""}${row.failed || (row.status ?? 0) >= 400 ? " bad" : ""}`}
                  style={{ transform: `translateY(${v.start}px)`, height: kRowHeight, gridTemplateColumns: template }}
                  onClick={() => onPick(row)}
                  data-testid={`${testid}-row`}
                >
                  {columns.map((c) => (
                    <span key={c.key} role="gridcell" className={c.align === "end" ? "end" : ""}>
                      {c.text(row, v.index)}
                    </span>
                  ))}
                </div>
              );
            })}
          </div>
        )}
      </div>
    </div>
  );
}
