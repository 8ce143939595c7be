// The traffic list's own keys: moving and extending the selection, selecting all, removing, the row
// menu at the cursor, and clearing; and the exchange pane's, for the row it shows.
import {
  clear_selection,
  move_cursor,
  select_all,
  select_one,
  toggle,
  type SelectionState,
} from "../../stores/selection";
import { run_pane_key } from "../inspector/pane_keys";
import type { ListView } from "./list_view";
import { row_dom_id } from "./TrafficRow";

export interface ListKeyContext {
  view: ListView;
  selection: SelectionState;
  scroller: HTMLElement | null;
  row_height: number;
  head_height: number;
  // Whether the list keeps following the newest row.
  set_follow(on: boolean): void;
  scroll_to(id: string | null): void;
  remove(): void;
  open_row_menu(menu: { id: string; x: number; y: number }): void;
}

export function on_list_key(e: React.KeyboardEvent, c: ListKeyContext): void {
  // The pane's keys choose its tab from anywhere in the list, the focus staying here: Ctrl+PageDown
  // is the next tab, never a page down.
  if (run_pane_key(e, false)) return;
  // Keys on a header button or a resize handle are theirs.
  if (e.target !== e.currentTarget) return;
  const count = c.view.length;
  const sel = c.selection;
  const page = Math.max(1, Math.floor((c.scroller?.clientHeight ?? 240) / c.row_height) - 1);
  const moves: Record<string, number> = {
    ArrowDown: 1,
    ArrowUp: -1,
    PageDown: page,
    PageUp: -page,
    End: count,
    Home: -count,
  };
  const delta = moves[e.key];
  if (delta !== undefined) {
    e.preventDefault();
    c.set_follow(e.key === "End");
    c.scroll_to(move_cursor(c.view, delta, e.shiftKey));
    return;
  }
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
    e.preventDefault();
    select_all(c.view);
    return;
  }
  if (e.key === "Delete" || e.key === "Backspace") {
    e.preventDefault();
    c.remove();
    return;
  }
  if ((e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) && sel.cursor !== null) {
    // At the cursor's row, or under the header when it is scrolled out of sight.
    e.preventDefault();
    if (!sel.selected.has(sel.cursor)) select_one(sel.cursor);
    const at = document.getElementById(row_dom_id(sel.cursor))?.getBoundingClientRect();
    const box = c.scroller!.getBoundingClientRect();
    c.open_row_menu({ id: sel.cursor, x: (at ?? box).left + 24, y: at ? at.bottom : box.top + c.head_height });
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
}
