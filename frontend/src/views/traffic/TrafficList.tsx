// The live traffic grid: only the visible rows are in the DOM, columns sort and resize, and
// selection works by mouse (click, shift, ctrl) and by keys.
import { useVirtualizer, type Range } from "@tanstack/react-virtual";
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { scroll_row_into_view } from "../../components/scroll_row";
import { useT } from "../../i18n";
import { filter } from "../../stores/filter";
import { markers, type RequestMarker } from "../../stores/markers";
import { proxy } from "../../stores/proxy";
import { prune, select_one, select_range, selection, toggle } from "../../stores/selection";
import { useStore } from "../../stores/store";
import { traffic } from "../../stores/traffic";
import { RowMenu } from "./RowMenu";
import { ColumnChooser, TrafficHead, chooser_place, kHeadHeight, useListColumns } from "./TrafficHead";
import { TrafficRow, row_dom_id } from "./TrafficRow";
import { kRebuildMs, ListViewCache } from "./list_view";
import { on_list_key } from "./traffic_list_keys";

export const kRowHeight = 24;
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
  const columns = useListColumns();
  const { sort, shown, template, total_width } = columns;
  const [chooser, set_chooser] = useState<{ x: number; y: number } | null>(null);
  const [row_menu, set_row_menu] = useState<{ id: string; x: number; y: number } | null>(null);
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
    rangeExtractor: useCallback(
      (r: Range) => window_range({ ...r, count }, window_rows(scroller.current?.clientHeight)),
      [count],
    ),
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

  // Brings a row into sight below the sticky header (rows have one height).
  const scroll_to = (id: string | null) => {
    const el = scroller.current;
    if (id === null || !el) return;
    const i = view.index_of(id);
    if (i >= 0) scroll_row_into_view(el, i, kRowHeight, kHeadHeight);
  };

  const on_key = (e: React.KeyboardEvent) =>
    on_list_key(e, {
      view,
      selection: sel,
      scroller: scroller.current,
      row_height: kRowHeight,
      head_height: kHeadHeight,
      set_follow: (on) => (follow.current = on),
      scroll_to,
      remove: onRemove,
      open_row_menu: set_row_menu,
    });

  const view_ref = useRef(view);
  view_ref.current = view;

  // An area opening under the list (rules, sessions) or a smaller window takes its height from
  // the bottom: the selected row in sight before stays in sight, since a form opened from it edits
  // that exchange.
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let height = el.clientHeight;
    const observer = new ResizeObserver(() => {
      const before = height;
      height = el.clientHeight;
      if (height >= before) return;
      const { cursor, selected } = selection.get();
      const id = cursor !== null && selected.has(cursor) ? cursor : selected.size === 1 ? [...selected][0]! : null;
      const i = id === null ? -1 : view_ref.current.index_of(id);
      if (i < 0) return;
      const top = kHeadHeight + i * kRowHeight;
      if (top + kRowHeight > el.scrollTop + kHeadHeight && top < el.scrollTop + before)
        scroll_row_into_view(el, i, kRowHeight, kHeadHeight);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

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
  const empty_text =
    traffic.rows.length === 0
      ? running
        ? t("list.empty", { port: pstate.status?.port ?? 0 })
        : t("list.emptyStopped")
      : t("list.noMatch");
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
        <TrafficHead columns={columns} onChooser={(e) => set_chooser(chooser_place(e))} />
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
      {chooser && <ColumnChooser columns={columns} x={chooser.x} y={chooser.y} onClose={() => set_chooser(null)} />}
    </div>
  );
}
