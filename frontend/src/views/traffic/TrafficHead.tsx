// The traffic list's columns: which are shown, their widths and the sort, kept across windows; the
// header row that sorts and resizes them, and the menu that picks them.
import { useCallback, useMemo, useState } from "react";
import { ContextMenu } from "../../components/ContextMenu";
import { useT } from "../../i18n";
import {
  column_template,
  columns_width,
  default_widths,
  kColumns,
  load_hidden,
  load_widths,
  save_hidden,
  save_widths,
  toggle_column,
  type Column,
  type ColumnKey,
} from "../../stores/columns";
import { kDefaultSort, type Sort } from "./list_view";

export const kHeadHeight = 26;
const kSortKey = "corvane.traffic.sort";

function load_sort(): Sort {
  try {
    const s = JSON.parse(localStorage.getItem(kSortKey) ?? "null") as Sort | null;
    if (s && kColumns.some((c) => c.key === s.key) && (s.dir === "asc" || s.dir === "desc")) return s;
  } catch {
    // fall through to the default order
  }
  return kDefaultSort;
}

export interface ListColumns {
  sort: Sort;
  widths: Record<ColumnKey, number>;
  hidden: ReadonlySet<ColumnKey>;
  shown: readonly Column[];
  // The grid's columns, and the least width they take: past it the list scrolls sideways.
  template: string;
  total_width: number;
  sort_by(key: ColumnKey): void;
  resize(key: ColumnKey, width: number): void;
  flip(key: ColumnKey): void;
  reset_widths(): void;
}

export function useListColumns(): ListColumns {
  const [sort, set_sort] = useState<Sort>(load_sort);
  const [widths, set_widths] = useState(load_widths);
  const [hidden, set_hidden] = useState(load_hidden);
  const shown = useMemo(() => kColumns.filter((c) => !hidden.has(c.key)), [hidden]);

  const sort_by = (key: ColumnKey) => {
    const next: Sort = sort.key === key ? { key, dir: sort.dir === "asc" ? "desc" : "asc" } : { key, dir: "asc" };
    set_sort(next);
    try {
      localStorage.setItem(kSortKey, JSON.stringify(next));
    } catch {
      // kept for this window only
    }
  };

  const resize = useCallback((key: ColumnKey, width: number) => {
    set_widths((w) => {
      const col = kColumns.find((c) => c.key === key)!;
      const next = { ...w, [key]: Math.max(col.min, Math.min(2000, Math.round(width))) };
      save_widths(next);
      return next;
    });
  }, []);

  const flip = (key: ColumnKey) => {
    const next = toggle_column(hidden, key);
    set_hidden(next);
    save_hidden(next);
  };
  const reset_widths = () => {
    const w = default_widths();
    set_widths(w);
    save_widths(w);
  };

  return {
    sort,
    widths,
    hidden,
    shown,
    template: column_template(shown, widths),
    total_width: columns_width(shown, widths),
    sort_by,
    resize,
    flip,
    reset_widths,
  };
}

// Where the menu of columns opens: at the pointer, or under the header from the context-menu key.
export function chooser_place(e: React.MouseEvent | React.KeyboardEvent): { x: number; y: number } {
  e.preventDefault();
  if ("clientX" in e && e.clientX) return { x: e.clientX, y: e.clientY };
  const r = (e.target as HTMLElement).getBoundingClientRect();
  return { x: r.left, y: r.bottom };
}

// A column's width as drawn: the filling one may be wider than its own.
const drawn_width = (handle: Element) => handle.parentElement!.getBoundingClientRect().width;

export function TrafficHead({
  columns,
  onChooser,
}: {
  columns: ListColumns;
  onChooser(e: React.MouseEvent | React.KeyboardEvent): void;
}) {
  const { t } = useT();
  const { sort, widths, shown, resize } = columns;

  const start_drag = (key: ColumnKey, e: React.PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const x0 = e.clientX;
    const w0 = drawn_width(e.currentTarget);
    const move = (ev: PointerEvent) => resize(key, w0 + ev.clientX - x0);
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  return (
    <div
      className="traffic-head"
      role="row"
      aria-rowindex={1}
      style={{ gridTemplateColumns: columns.template, minWidth: columns.total_width }}
      onContextMenu={onChooser}
      onKeyDown={(e) => {
        if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) onChooser(e);
      }}
      data-testid="traffic-head"
    >
      {shown.map((c, ci) => (
        <div
          key={c.key}
          role="columnheader"
          aria-colindex={ci + 1}
          aria-sort={sort.key === c.key ? (sort.dir === "asc" ? "ascending" : "descending") : "none"}
          className={`cell head ${c.align === "end" ? "end" : ""}`}
        >
          <button type="button" className="head-button" onClick={() => columns.sort_by(c.key)}>
            {t(c.label)}
            {sort.key === c.key && (
              <span aria-hidden="true" className="sort-mark">
                {sort.dir === "asc" ? "▲" : "▼"}
              </span>
            )}
          </button>
          <span
            role="separator"
            aria-orientation="vertical"
            aria-label={t("list.resize", { column: t(c.label) })}
            aria-valuenow={widths[c.key]}
            aria-valuemin={c.min}
            aria-valuemax={2000}
            tabIndex={0}
            className="resize"
            onPointerDown={(e) => start_drag(c.key, e)}
            onKeyDown={(e) => {
              const step = e.shiftKey ? 40 : 10;
              if (e.key === "ArrowLeft") resize(c.key, drawn_width(e.currentTarget) - step);
              else if (e.key === "ArrowRight") resize(c.key, drawn_width(e.currentTarget) + step);
              else return;
              e.preventDefault();
              e.stopPropagation();
            }}
          />
        </div>
      ))}
    </div>
  );
}

// The header's menu of columns: each one's switch, then the widths back to their defaults.
export function ColumnChooser({
  columns,
  x,
  y,
  onClose,
}: {
  columns: ListColumns;
  x: number;
  y: number;
  onClose(): void;
}) {
  const { t } = useT();
  const { hidden, shown } = columns;
  return (
    <ContextMenu x={x} y={y} label={t("list.columns")} onClose={onClose} testid="column-chooser">
      {kColumns.map((c) => (
        <button
          key={c.key}
          type="button"
          role="menuitemcheckbox"
          aria-checked={!hidden.has(c.key)}
          // The last column shown stays.
          disabled={!hidden.has(c.key) && shown.length === 1}
          onClick={() => columns.flip(c.key)}
          data-testid={`column-toggle-${c.key}`}
        >
          {t(c.label)}
        </button>
      ))}
      <hr className="menu-separator" />
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          columns.reset_widths();
          onClose();
        }}
        data-testid="column-reset"
      >
        {t("list.resetWidths")}
      </button>
    </ContextMenu>
  );
}
