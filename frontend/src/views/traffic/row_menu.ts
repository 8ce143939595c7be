// The traffic list's row menu: which items it has for the row it was opened on and the selection
// around it, and which of them can act. Every item is an action the window has elsewhere.
import type { Params, TextKey } from "../../i18n";
import type { RequestMarker } from "../../stores/markers";
import type { Ordered } from "../../stores/selection";
import type { Row } from "../../stores/traffic";
import { kReplayKeys } from "../replay/ToolbarActions";
import { kSessionKeys } from "../sessions/ui";
import { kKeys } from "./Toolbar";

export const kRowMenuKeys = ["Shift+F10", "ContextMenu"] as const;

export type RowAction =
  "open" | "replay" | "compare" | "save" | "marker" | "removeMarker" | "remove" | "mapLocal" | "blockList" | "copyUrl";

export interface RowMenuItem {
  action: RowAction;
  label: TextKey;
  params?: Params;
  disabled: boolean;
  // The key that does the same from the list, shown beside the item.
  key?: string;
  marker?: string;
}

export type RowMenuEntry = RowMenuItem | "separator";

// `selected` holds the row the menu is on: a right click outside the selection selects that row first.
export function row_menu_items(
  row: Row,
  selected: ReadonlySet<string>,
  marks: readonly RequestMarker[] = [],
): RowMenuEntry[] {
  const count = selected.size;
  const one = count <= 1;
  return [
    { action: "open", label: "rowMenu.open", disabled: !one },
    // A CONNECT tunnel has no request of its own to send again.
    { action: "replay", label: "rowMenu.replay", disabled: !one || row.method === "CONNECT" },
    { action: "compare", label: "rowMenu.compare", params: { count }, disabled: count === 0, key: kReplayKeys.compare },
    { action: "save", label: "rowMenu.save", disabled: !one, key: kSessionKeys.save },
    "separator",
    { action: "marker", label: "rowMenu.marker", disabled: false, key: kKeys.marker },
    ...marks.map((m): RowMenuItem => ({
      action: "removeMarker",
      label: "list.removeMarker",
      params: { number: m.number },
      disabled: false,
      marker: m.id,
    })),
    {
      action: "remove",
      label: "rowMenu.remove",
      params: { count: Math.max(1, count) },
      disabled: false,
      key: kKeys.remove,
    },
    "separator",
    { action: "mapLocal", label: "rowMenu.mapLocal", disabled: !one },
    { action: "blockList", label: "rowMenu.blockList", disabled: !one },
    "separator",
    { action: "copyUrl", label: "rowMenu.copyUrl", params: { count: Math.max(1, count) }, disabled: false },
  ];
}

// The URLs to copy: the selected exchanges' in the list's order, one a line, or the row's own.
export function urls_to_copy(
  row: Row,
  selected: ReadonlySet<string>,
  view: Ordered,
  url_of: (id: string) => string | undefined,
): string {
  if (selected.size <= 1) return row.url;
  const ids = [...selected].sort((a, b) => view.index_of(a) - view.index_of(b));
  return ids
    .map(url_of)
    .filter((u): u is string => u !== undefined)
    .join("\n");
}
