// Which rows the user picked. Kept by id so a sort, a filter or new traffic never moves it;
// ranges run between the anchor and the cursor in the order the list shows.
import { Store } from "./store";

export interface SelectionState {
  selected: ReadonlySet<string>;
  anchor: string | null;
  cursor: string | null;
}

export interface Ordered {
  length: number;
  id_at(i: number): string;
  index_of(id: string): number;
}

export const selection = new Store<SelectionState>({ selected: new Set(), anchor: null, cursor: null });

export function select_one(id: string): void {
  selection.set({ selected: new Set([id]), anchor: id, cursor: id });
}

export function toggle(id: string): void {
  const s = selection.get();
  const next = new Set(s.selected);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  selection.set({ selected: next, anchor: id, cursor: id });
}

export function select_range(view: Ordered, to: string, add = false): void {
  const s = selection.get();
  const anchor = s.anchor ?? to;
  let a = view.index_of(anchor);
  const b = view.index_of(to);
  if (b < 0) return;
  if (a < 0) a = b;
  const next = add ? new Set(s.selected) : new Set<string>();
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) next.add(view.id_at(i));
  selection.set({ selected: next, anchor, cursor: to });
}

export function select_all(view: Ordered): void {
  const next = new Set<string>();
  for (let i = 0; i < view.length; i++) next.add(view.id_at(i));
  const s = selection.get();
  selection.set({ selected: next, anchor: s.anchor, cursor: s.cursor });
}

export function clear_selection(): void {
  selection.set({ selected: new Set(), anchor: null, cursor: null });
}

// Moves the cursor by delta rows; with extend the range from the anchor follows it.
export function move_cursor(view: Ordered, delta: number, extend: boolean): string | null {
  if (view.length === 0) return null;
  const s = selection.get();
  const at = s.cursor === null ? -1 : view.index_of(s.cursor);
  const from = at < 0 ? (delta > 0 ? -1 : view.length) : at;
  const to = Math.max(0, Math.min(view.length - 1, from + delta));
  const id = view.id_at(to);
  if (extend) select_range(view, id);
  else select_one(id);
  return id;
}

// Drops ids that are no longer listed (removed or cleared), keeping the rest.
export function prune(exists: (id: string) => boolean): void {
  const s = selection.get();
  let gone = false;
  for (const id of s.selected) if (!exists(id)) gone = true;
  if (!gone && (s.cursor === null || exists(s.cursor))) return;
  const next = new Set([...s.selected].filter(exists));
  selection.set({
    selected: next,
    anchor: s.anchor !== null && exists(s.anchor) ? s.anchor : null,
    cursor: s.cursor !== null && exists(s.cursor) ? s.cursor : null,
  });
}
