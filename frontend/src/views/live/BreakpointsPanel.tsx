// The breakpoints tool: its switch, its rules and the live editor, in a panel or its own window.
import { useT } from "../../i18n";
import { breakpoints, set_breakpoints_enabled } from "../../stores/breakpoints";
import { useStore } from "../../stores/store";
import { BreakpointRules } from "./BreakpointRules";
import { LiveEditor } from "./LiveEditor";
import "./live.css";

export function BreakpointsPanel() {
  const { t } = useT();
  const { enabled, error } = useStore(breakpoints);
  return (
    <main className="live-panel" data-testid="breakpoints-panel" aria-label={t("bp.title")}>
      <header className="live-head">
        <h1>{t("bp.title")}</h1>
        <label className="live-switch">
          <input
            type="checkbox"
            role="switch"
            data-testid="breakpoints-switch"
            checked={enabled ?? false}
            disabled={enabled === null}
            onChange={(e) => void set_breakpoints_enabled(e.target.checked)}
          />
          {t("bp.switch")}
        </label>
      </header>
      {error && !breakpoints.get().hits.length && (
        <p className="field-error" role="alert">
          {t("live.error", { message: error })}
        </p>
      )}
      <div className="live-columns">
        <BreakpointRules store={breakpoints} />
        <LiveEditor inline />
      </div>
    </main>
  );
}
