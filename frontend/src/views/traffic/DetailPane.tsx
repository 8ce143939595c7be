// The pane of the selected exchange: the inspector, or what to do when none or many are selected.
import { forwardRef, useEffect } from "react";
import { useT } from "../../i18n";
import { connect_details } from "../../stores/details";
import { selection } from "../../stores/selection";
import { useStore } from "../../stores/store";
import { traffic } from "../../stores/traffic";
import type { SelectionState } from "../../stores/selection";
import { Inspector } from "../inspector/Inspector";
import { run_pane_key } from "../inspector/pane_keys";
import { DecryptHostBar } from "../settings/devices/DecryptHostBar";

const shown_id = (sel: SelectionState) => sel.cursor ?? (sel.selected.size === 1 ? [...sel.selected][0]! : null);

// With nothing to show the pane gives its room to the list.
export function pane_has_content(sel: SelectionState): boolean {
  const id = shown_id(sel);
  return sel.selected.size > 1 || (id !== null && traffic.row(id) !== undefined);
}

export const DetailPane = forwardRef<HTMLElement, { hidden?: boolean }>(function DetailPane({ hidden }, ref) {
  const { t } = useT();
  const sel = useStore(selection);
  useStore(traffic);
  const id = shown_id(sel);
  const row = id === null ? undefined : traffic.row(id);
  // A response arriving for the open exchange fills it in.
  useEffect(() => {
    const off = connect_details();
    return () => void off.then((f) => f());
  }, []);

  return (
    <section
      className="pane"
      aria-label={t("pane.label")}
      tabIndex={-1}
      ref={ref}
      data-testid="detail-pane"
      hidden={hidden}
      // The pane's keys pressed on the pane itself, or on what it holds beside the inspector.
      onKeyDown={(e) => void (e.defaultPrevented || run_pane_key(e, true))}
    >
      <DecryptHostBar />
      {sel.selected.size > 1 ? (
        <p className="muted">{t("pane.many", { count: sel.selected.size })}</p>
      ) : !row ? (
        <p className="muted">{t("pane.none")}</p>
      ) : (
        <Inspector row={row} />
      )}
    </section>
  );
});
