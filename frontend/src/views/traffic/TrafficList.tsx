// The live traffic grid: only the visible rows are in the DOM, columns sort and resize, and
// selection works by mouse (click, shift, ctrl) and by keys.
import { useVirtualizer, type Range } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { scroll_row_into_view } from "../../components/scroll_row";
import { translate, useT, type Params, type TextKey } from "../../i18n";
import type { Language } from "../../stores/appearance";
import { filter } from "../../stores/filter";
import { markers, remove_marker, type RequestMarker } from "../../stores/markers";
import { proxy } from "../../stores/proxy";
import { clear_selection, move_cursor, prune, select_all, select_one, select_range, selection, toggle } from "../../stores/selection";
import { useStore } from "../../stores/store";
import { traffic, type Row } from "../../stores/traffic";
import { ContextMenu } from "../../components/ContextMenu";
import {
  column_template,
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
import { RowMenu } from "./RowMenu";
import { kDefaultSort, kRebuildMs, ListViewCache, type Sort } from "./list_view";

export const kRowHeight = 24;
const kHeadHeight = 26;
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

const estimateSize = () => kRowHeight;

// The virtualizer lays out every item again whenever its count changes, which at 100,000 rows
// costs milliseconds and garbage on every frame of a traffic burst. Rows have one fixed height and
// index keys, so the layout of the first n rows is the same for every list: the virtualizer is
// given a capacity that grows and shrinks by steps (as a vector's does), its range is cut to the
// rows there are, and the body's height is the rows' own. A burst then lays out nothing new until
// it passes the capacity, and that costs one layout of a quarter more rows.
export function layout_capacity(count: number, capacity: number): number {
  if (count <= capacity && count >= capacity / 4 - kMinCapacity) return capacity;
  return count + Math.max(kMinCapacity, Math.ceil(count / 4));
}
const kMinCapacity = 256;

export const row_dom_id = (id: string) => `traffic-row-${id}`;

const kOverscan = 8;

// The list renders one fixed number of consecutive rows for a given height (the rows in sight and
// the overscan both ways), keyed by index modulo that number: as the list follows new traffic
// the row leaving at the top and the one entering at the bottom share a key, so the same row
// elements show the next exchanges. Keyed by index, every exchange scrolling in made a row's
// elements anew, and the window's size changed between a frame's render and its scroll to the
// end: garbage of thousands of nodes a second under a heavy load.
export function window_rows(height: number | undefined): number {
  return Math.ceil((height ?? 0) / kRowHeight) + 1 + 2 * kOverscan;
}

// `r.count` is the rows there are, not the virtualizer's capacity.
export function window_range(r: { startIndex: number; overscan: number; count: number }, rows: number): number[] {
  const end = Math.min(r.count - 1, Math.max(0, r.startIndex - r.overscan) + rows - 1);
  const out: number[] = [];
  for (let i = Math.max(0, end - rows + 1); i <= end; i++) out.push(i);
  return out;
}

export function TrafficList({ onRemove, onOpenDiff }: { onRemove: () => void; onOpenDiff: () => void }) {
  const { t, language } = useT();
  const tstate = useStore(traffic);
  const fstate = useStore(filter);
  const sel = useStore(selection);
  const mstate = useStore(markers);
  const pstate = useStore(proxy);
  const [sort, set_sort] = useState<Sort>(load_sort);
  const [widths, set_widths] = useState(load_widths);
  const [hidden, set_hidden] = useState(load_hidden);
  const [chooser, set_chooser] = useState<{ x: number; y: number } | null>(null);
  const [row_menu, set_row_menu] = useState<{ id: string; x: number; y: number } | null>(null);
  const shown = useMemo(() => kColumns.filter((c) => !hidden.has(c.key)), [hidden]);
  const cache = useMemo(() => new ListViewCache(traffic), []);
  const [, force] = useReducer((n: number) => n + 1, 0);
  const scroller = useRef<HTMLDivElement>(null);
  const follow = useRef(true);

  const view = cache.get(fstate.matches, sort);
  const count = view.length;

  // A sorted or filtered order is rebuilt at a bounded rate; look again once it may be.
  useEffect(() => {
    if (!cache.stale()) return;
    const timer = setTimeout(force, kRebuildMs);
    return () => clearTimeout(timer);
  });

  useEffect(() => {
    prune((id) => traffic.row(id) !== undefined);
  }, [tstate.structure]);

  const marks = useMemo(() => {
    const m = new Map<string, RequestMarker[]>();
    for (const mk of mstate.markers) {
      const list = m.get(mk.afterRequestId) ?? [];
      list.push(mk);
      m.set(mk.afterRequestId, list);
    }
    return m;
  }, [mstate.markers]);

  const capacity = useRef(0);
  capacity.current = layout_capacity(count, capacity.current);
  const virt = useVirtualizer({
    count: capacity.current,
    getScrollElement: () => scroller.current,
    estimateSize,
    overscan: kOverscan,
    scrollMargin: kHeadHeight,
    // A new extractor with each count: the virtualizer keeps its range while its own count stands.
    rangeExtractor: useCallback((r: Range) => window_range({ ...r, count }, window_rows(scroller.current?.clientHeight)), [count]),
  });

  // Keep the newest row in sight while the user sits at the bottom of the time-ordered list.
  useEffect(() => {
    const el = scroller.current;
    if (!el || !follow.current || count === 0) return;
    if (sort.dir === "asc" && sort.key === "time") el.scrollTop = el.scrollHeight;
  }, [count, tstate.version, sort]);

  const on_scroll = () => {
    const el = scroller.current;
    if (!el) return;
    follow.current = el.scrollTop + el.clientHeight >= el.scrollHeight - kRowHeight;
  };

  const template = column_template(shown, widths);
  // The least the columns take; past it the list scrolls sideways.
  const total_width = shown.reduce((n, c) => n + widths[c.key], 0);

  const flip_column = (key: ColumnKey) => {
    const next = toggle_column(hidden, key);
    set_hidden(next);
    save_hidden(next);
  };
  const reset_widths = () => {
    const w = default_widths();
    set_widths(w);
    save_widths(w);
  };
  // The header's menu of columns: a right click, or the context-menu key on a header.
  const open_chooser = (e: React.MouseEvent | React.KeyboardEvent) => {
    e.preventDefault();
    if ("clientX" in e && e.clientX) set_chooser({ x: e.clientX, y: e.clientY });
    else {
      const r = (e.target as HTMLElement).getBoundingClientRect();
      set_chooser({ x: r.left, y: r.bottom });
    }
  };

  const set_sort_by = (key: ColumnKey) => {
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

  // A column's width as drawn: the filling one may be wider than its own.
  const drawn_width = (handle: Element) => handle.parentElement!.getBoundingClientRect().width;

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

  // Brings a row into sight below the sticky header (rows have one height).
  const scroll_to = (id: string | null) => {
    const el = scroller.current;
    if (id === null || !el) return;
    const i = view.index_of(id);
    if (i >= 0) scroll_row_into_view(el, i, kRowHeight, kHeadHeight);
  };

  const on_key = (e: React.KeyboardEvent) => {
    // Keys on a header button or a resize handle are theirs.
    if (e.target !== e.currentTarget) return;
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight ?? 240) / kRowHeight) - 1);
    const moves: Record<string, number> = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page, End: count, Home: -count };
    const delta = moves[e.key];
    if (delta !== undefined) {
      e.preventDefault();
      follow.current = e.key === "End";
      scroll_to(move_cursor(view, delta, e.shiftKey));
      return;
    }
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
      e.preventDefault();
      select_all(view);
      return;
    }
    if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      onRemove();
      return;
    }
    if ((e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) && sel.cursor !== null) {
      // At the cursor's row, or under the header when it is scrolled out of sight.
      e.preventDefault();
      if (!sel.selected.has(sel.cursor)) select_one(sel.cursor);
      const at = document.getElementById(row_dom_id(sel.cursor))?.getBoundingClientRect();
      const box = scroller.current!.getBoundingClientRect();
      set_row_menu({ id: sel.cursor, x: (at ?? box).left + 24, y: at ? at.bottom : box.top + kHeadHeight });
      return;
    }
    if (e.key === "Escape") {
      clear_selection();
      return;
    }
    if (e.key === " " && sel.cursor !== null) {
      e.preventDefault();
      toggle(sel.cursor);
    }
  };

  const view_ref = useRef(view);
  view_ref.current = view;
  // Stable, so unchanged rows skip their render while traffic streams in.
  const on_click = useCallback((id: string, e: React.MouseEvent) => {
    if (e.shiftKey) select_range(view_ref.current, id, e.ctrlKey || e.metaKey);
    else if (e.ctrlKey || e.metaKey) toggle(id);
    else select_one(id);
  }, []);
  // A right click on a row outside the selection selects that row; one inside keeps the selection.
  const on_menu = useCallback((id: string, e: React.MouseEvent) => {
    e.preventDefault();
    if (!selection.get().selected.has(id)) select_one(id);
    set_row_menu({ id, x: e.clientX, y: e.clientY });
  }, []);

  const running = pstate.status?.isRunning ?? false;
  const empty_text = traffic.rows.length === 0 ? (running ? t("list.empty", { port: pstate.status?.port ?? 0 }) : t("list.emptyStopped")) : t("list.noMatch");
  const items = count === 0 ? [] : virt.getVirtualItems();
  const slots = window_rows(scroller.current?.clientHeight);
  // Only a row in the DOM can be the active descendant.
  const cursor_at = sel.cursor === null ? -1 : view.index_of(sel.cursor);
  const active = items.some((v) => v.index === cursor_at) ? row_dom_id(sel.cursor!) : undefined;

  return (
    <div className="traffic">
      <div
        className="traffic-scroll"
        ref={scroller}
        onScroll={on_scroll}
        role="grid"
        aria-label={t("list.label")}
        aria-rowcount={count + 1}
        aria-colcount={shown.length}
        aria-multiselectable="true"
        aria-activedescendant={active}
        tabIndex={0}
        onKeyDown={on_key}
        data-testid="traffic-list"
      >
        <div
          className="traffic-head"
          role="row"
          aria-rowindex={1}
          style={{ gridTemplateColumns: template, minWidth: total_width }}
          onContextMenu={open_chooser}
          onKeyDown={(e) => {
            if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) open_chooser(e);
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
              <button type="button" className="head-button" onClick={() => set_sort_by(c.key)}>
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
        {count === 0 ? (
          <div className="traffic-empty" role="row">
            <span role="gridcell">{empty_text}</span>
          </div>
        ) : (
          <div className="traffic-body" style={{ height: count * kRowHeight, minWidth: total_width }}>
            {items.map((v) => {
              const row = view.row_at(v.index);
              return (
                <TrafficRow
                  key={v.index % slots}
                  row={row}
                  index={v.index}
                  top={v.start - kHeadHeight}
                  template={template}
                  columns={shown}
                  selected={sel.selected.has(row.id)}
                  cursor={sel.cursor === row.id}
                  marks={marks.get(row.id)}
                  language={language}
                  onClick={on_click}
                  onMenu={on_menu}
                />
              );
            })}
          </div>
        )}
      </div>
      {row_menu && traffic.row(row_menu.id) && (
        <RowMenu
          row={traffic.row(row_menu.id)!}
          x={row_menu.x}
          y={row_menu.y}
          view={view}
          onClose={() => set_row_menu(null)}
          onRemove={onRemove}
          onOpenDiff={onOpenDiff}
        />
      )}
      {chooser && (
        <ContextMenu x={chooser.x} y={chooser.y} label={t("list.columns")} onClose={() => set_chooser(null)} testid="column-chooser">
          {kColumns.map((c) => (
            <button
              key={c.key}
              type="button"
              role="menuitemcheckbox"
              aria-checked={!hidden.has(c.key)}
              // The last column shown stays.
              disabled={!hidden.has(c.key) && shown.length === 1}
              onClick={() => flip_column(c.key)}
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
              reset_widths();
              set_chooser(null);
            }}
            data-testid="column-reset"
          >
            {t("list.resetWidths")}
          </button>
        </ContextMenu>
      )}
    </div>
  );
}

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

const TrafficRow = memo(function TrafficRow({ row, index, top, template, columns, selected, cursor, marks, language, onClick, onMenu }: RowProps) {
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
