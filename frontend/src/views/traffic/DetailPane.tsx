// The pane of the selected exchange: the inspector, or what to do when none or many are selected.
import { forwardRef, useEffect } from "react";
import { useT } from "../../i18n";
import { connect_details } from "../../stores/details";
import { selection } from "../../stores/selection";
import { useStore } from "../../stores/store";
import { traffic } from "../../stores/traffic";
import { Inspector } from "../inspector/Inspector";
import { DecryptHostBar } from "../settings/devices/DecryptHostBar";

export const DetailPane = forwardRef<HTMLElement>(function DetailPane(_props, ref) {
  const { t } = useT();
  const sel = useStore(selection);
  useStore(traffic);
  const id = sel.cursor ?? (sel.selected.size === 1 ? [...sel.selected][0]! : null);
  const row = id === null ? undefined : traffic.row(id);
  // A response arriving for the open exchange fills it in.
  useEffect(() => {
    const off = connect_details();
    return () => void off.then((f) => f());
  }, []);

  return (
    <section className="pane" aria-label={t("pane.label")} tabIndex={-1} ref={ref} data-testid="detail-pane">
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
