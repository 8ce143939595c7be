// The menu of a traffic row, by a right click or the context-menu key on the list: each item does
// what the toolbar, the list's keys or the rules' own button do.
import { ContextMenu } from "../../components/ContextMenu";
import { useT } from "../../i18n";
import { add_marker, markers, remove_marker } from "../../stores/markers";
import { rule_from_exchange } from "../../stores/rules";
import { selection, type Ordered } from "../../stores/selection";
import { useStore } from "../../stores/store";
import { traffic, type Row } from "../../stores/traffic";
import { show_inspector_tab } from "../inspector/Inspector";
import { compare_selected } from "../replay/ToolbarActions";
import { save_selected } from "../sessions/SessionsArea";
import { key_words } from "./KeyHelp";
import { row_menu_items, urls_to_copy, type RowMenuItem } from "./row_menu";

export interface RowMenuProps {
  row: Row;
  x: number;
  y: number;
  view: Ordered;
  onClose(): void;
  onRemove(): void;
  onOpenDiff(): void;
}

const open_pane = () => document.querySelector<HTMLElement>('[data-testid="detail-pane"]')?.focus();

export function RowMenu({ row, x, y, view, onClose, onRemove, onOpenDiff }: RowMenuProps) {
  const { t } = useT();
  const sel = useStore(selection);
  const marks = useStore(markers).markers.filter((m) => m.afterRequestId === row.id);
  const run = (item: RowMenuItem) => {
    onClose();
    switch (item.action) {
      case "open":
        return requestAnimationFrame(open_pane);
      case "replay":
        show_inspector_tab(row.id, "replay");
        return requestAnimationFrame(open_pane);
      case "compare":
        return void compare_selected(t, onOpenDiff);
      case "save":
        return void save_selected(t);
      case "marker":
        return void add_marker();
      case "removeMarker":
        return void remove_marker(item.marker!);
      case "remove":
        return onRemove();
      case "mapLocal":
      case "blockList":
        return rule_from_exchange(item.action, row.id);
      case "copyUrl":
        return void navigator.clipboard
          ?.writeText(urls_to_copy(row, sel.selected, view, (id) => traffic.row(id)?.url))
          .catch(() => undefined);
    }
  };
  return (
    <ContextMenu x={x} y={y} label={t("rowMenu.label")} onClose={onClose} testid="row-menu">
      {row_menu_items(row, sel.selected, marks).map((item, i) =>
        item === "separator" ? (
          <hr key={i} className="menu-separator" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            disabled={item.disabled}
            aria-keyshortcuts={item.key}
            onClick={() => run(item)}
            data-testid={`row-menu-${item.action}`}
          >
            {t(item.label, item.params)}
            {item.key && <span className="menu-key">{key_words(item.key, t)}</span>}
          </button>
        ),
      )}
    </ContextMenu>
  );
}
