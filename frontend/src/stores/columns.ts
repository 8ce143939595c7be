// The list's columns as data: what each shows, how it sorts, and its default width. Path takes the
// width the others leave, and its width is the least it gets before the list scrolls sideways. The
// fixed columns' default widths hold their longest usual text whole ("CONNECT", "octet-stream", a
// time to the millisecond); where the list is short of room for Path to keep kPathKeeps (beside the
// exchange pane in a window 1400 px wide), the fixed columns still at their defaults give up room,
// each in proportion to what it has past its `least`, so Path, the column read most, stays useful.
import { format_duration, format_size, format_time, short_type } from "../components/format";
import type { TextKey } from "../i18n";
import type { Row } from "./traffic";

export type ColumnKey = "status" | "method" | "host" | "path" | "type" | "size" | "duration" | "client" | "time";

export interface Column {
  key: ColumnKey;
  label: TextKey;
  width: number;
  min: number;
  // The width it keeps when it gives up room for Path: its header whole, sort mark included, in
  // the longest of its languages.
  least: number;
  align: "start" | "end";
  text(row: Row): string;
  // Numbers sort numerically; absent values sort first.
  sort(row: Row): number | string;
}

// The column that takes the room the others leave.
export const kFillColumn: ColumnKey = "path";

export const kColumns: readonly Column[] = [
  {
    key: "status",
    label: "col.status",
    width: 60,
    min: 44,
    least: 60,
    align: "end",
    text: (r) => (r.status === null ? "" : String(r.status)),
    sort: (r) => r.status ?? -1,
  },
  {
    key: "method",
    label: "col.method",
    width: 84,
    min: 50,
    least: 83,
    align: "start",
    text: (r) => r.method,
    sort: (r) => r.method,
  },
  {
    key: "host",
    label: "col.host",
    width: 106,
    min: 60,
    least: 56,
    align: "start",
    text: (r) => r.host,
    sort: (r) => r.host,
  },
  {
    key: "path",
    label: "col.path",
    width: 80,
    min: 60,
    least: 60,
    align: "start",
    text: (r) => (r.query ? `${r.path}?${r.query}` : r.path),
    sort: (r) => r.path,
  },
  {
    key: "type",
    label: "col.type",
    width: 96,
    min: 40,
    least: 55,
    align: "start",
    text: (r) => short_type(r.contentType),
    sort: (r) => short_type(r.contentType),
  },
  {
    key: "size",
    label: "col.size",
    width: 64,
    min: 44,
    least: 59,
    align: "end",
    text: (r) => format_size(r.responseSize),
    sort: (r) => r.responseSize ?? -1,
  },
  {
    key: "duration",
    label: "col.duration",
    width: 76,
    min: 44,
    least: 76,
    align: "end",
    text: (r) => format_duration(r.duration),
    sort: (r) => r.duration ?? -1,
  },
  {
    key: "client",
    label: "col.client",
    width: 62,
    min: 44,
    least: 62,
    align: "start",
    text: (r) => r.client ?? "",
    sort: (r) => r.client ?? "",
  },
  {
    key: "time",
    label: "col.time",
    width: 100,
    min: 60,
    least: 64,
    align: "end",
    text: (r) => format_time(r.timestamp),
    sort: (r) => r.seq,
  },
];

const kWidthsKey = "corvane.traffic.columnWidths";

export function load_widths(): Record<ColumnKey, number> {
  const out = default_widths();
  try {
    const saved = JSON.parse(localStorage.getItem(kWidthsKey) ?? "{}") as Record<string, unknown>;
    for (const c of kColumns) {
      const w = saved[c.key];
      if (typeof w === "number" && Number.isFinite(w)) out[c.key] = Math.max(c.min, Math.min(2000, Math.round(w)));
    }
  } catch {
    // Unreadable saved widths fall back to the defaults.
  }
  return out;
}

export function save_widths(w: Record<ColumnKey, number>): void {
  try {
    localStorage.setItem(kWidthsKey, JSON.stringify(w));
  } catch {
    // Storage may be full or off; widths then last for this window only.
  }
}

const kHiddenKey = "corvane.traffic.hiddenColumns";

// The columns the user put away in the header's menu; one always stays.
export function load_hidden(): Set<ColumnKey> {
  try {
    const saved = JSON.parse(localStorage.getItem(kHiddenKey) ?? "[]") as unknown;
    if (!Array.isArray(saved)) return new Set();
    const hidden = new Set(kColumns.map((c) => c.key).filter((k) => saved.includes(k)));
    return hidden.size < kColumns.length ? hidden : new Set();
  } catch {
    return new Set();
  }
}

export function save_hidden(hidden: ReadonlySet<ColumnKey>): void {
  try {
    localStorage.setItem(kHiddenKey, JSON.stringify([...hidden]));
  } catch {
    // kept for this window only
  }
}

export function toggle_column(hidden: ReadonlySet<ColumnKey>, key: ColumnKey): Set<ColumnKey> {
  const next = new Set(hidden);
  if (next.has(key)) next.delete(key);
  else if (next.size < kColumns.length - 1) next.add(key);
  return next;
}

export const default_widths = (): Record<ColumnKey, number> =>
  Object.fromEntries(kColumns.map((c) => [c.key, c.width])) as Record<ColumnKey, number>;

// The room Path keeps before the list scrolls sideways, the other columns giving up theirs for it.
export const kPathKeeps = 200;

// What a fixed column can give up for Path: one at its default width gives down to its least; one
// the user sized keeps the width given, so a drag follows the pointer.
const give_of = (c: Column, widths: Record<ColumnKey, number>) =>
  c.key !== kFillColumn && widths[c.key] === c.width ? Math.max(0, c.width - c.least) : 0;

// The grid's columns. The filling one takes whatever room is left, at least its own width. The
// list's width is the container's (100cqw): where the columns at their widths and Path at
// kPathKeeps do not fit, the shortfall is shared out among the columns that give, each in
// proportion to what it can give, and none goes below its least. Path dragged wider than that
// makes the list scroll sideways, the others keeping what they have.
export function column_template(shown: readonly Column[], widths: Record<ColumnKey, number>): string {
  const fill = shown.some((c) => c.key === kFillColumn);
  const can_give = fill ? shown.reduce((n, c) => n + give_of(c, widths), 0) : 0;
  const wanted = shown.reduce((n, c) => n + (c.key === kFillColumn ? kPathKeeps : widths[c.key]), 0);
  return shown
    .map((c) => {
      const w = widths[c.key];
      if (c.key === kFillColumn) return `minmax(${w}px, 1fr)`;
      const give = can_give > 0 ? give_of(c, widths) : 0;
      if (give === 0) return `${w}px`;
      const share = Math.round((give / can_give) * 1e4) / 1e4;
      return `max(${w - give}px, ${w}px - ${share} * max(0px, ${wanted}px - 100cqw))`;
    })
    .join(" ");
}

// The least width the columns take together: past it the list scrolls sideways.
export function columns_width(shown: readonly Column[], widths: Record<ColumnKey, number>): number {
  const fill = shown.some((c) => c.key === kFillColumn);
  return shown.reduce((n, c) => n + widths[c.key] - (fill ? give_of(c, widths) : 0), 0);
}
