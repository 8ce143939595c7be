// The scripts tool: the script rules, the editor of the picked one with the engine's compile
// error at its line, and the console of the lines running scripts print.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useRef } from "react";
import type { ScriptRule } from "../../client/generated";
import { useT, type T } from "../../i18n";
import { new_id } from "../../stores/rules";
import { clear_console, connect_scripts, error_position, script_rules, scripts } from "../../stores/scripts";
import { useStore } from "../../stores/store";
import { RuleToolView, type FieldsProps } from "./RuleTool";
import { new_rule } from "./rule_form";
import { phases } from "./BreakpointRules";
import { ScriptEditor } from "./ScriptEditor";
import "./rules.css";
import "./live_tools.css";

// A new script starts with both hooks; the rule's switches say which of them run.
const kTemplate = `fn on_request(req) {
    // req.headers["x-example"] = "1";
    req
}

fn on_response(res) {
    res
}
`;

function blank(t: T): ScriptRule {
  return {
    ...new_rule(new_id(), t("script.newName"), "*"),
    runOnRequest: true,
    runOnResponse: false,
    script: kTemplate,
  };
}

// A refusal that names a place in the script belongs to the editor.
const error_field = (message: string) =>
  /^Failed to compile script/.test(message) || error_position(message) ? "script" : null;

const summary = (rule: ScriptRule, t: T) => phases(rule.runOnRequest, rule.runOnResponse, t);

function Fields({ draft, change, faults, save }: FieldsProps<ScriptRule>) {
  const { t } = useT();
  const fault = faults.script;
  const position = fault ? error_position(fault) : null;
  // The script first: it is what the form is for, and the rules area is not tall.
  return (
    <>
      <div className={fault ? "rule-field script-field has-fault" : "rule-field script-field"}>
        <span className="rule-label">{t("script.script")}</span>
        <ScriptEditor
          key={draft.id}
          label={t("script.script")}
          text={draft.script}
          errorLine={position?.line ?? null}
          onChange={(script) => change({ script })}
          onSave={save}
        />
        {fault ? (
          <span className="rule-fault" role="alert" data-testid="script-error" data-line={position?.line ?? ""}>
            {/* The engine's text names the line and position; the editor marks the line. */}
            {fault}
          </span>
        ) : (
          <span className="muted rule-hint">{t("script.keys")}</span>
        )}
      </div>
      <fieldset className="rule-source">
        <legend>{t("script.runOn")}</legend>
        <label>
          <input
            type="checkbox"
            data-testid="field-runOnRequest"
            checked={draft.runOnRequest}
            onChange={(e) => change({ runOnRequest: e.target.checked })}
          />
          {t("script.runOnRequest")}
        </label>
        <label>
          <input
            type="checkbox"
            data-testid="field-runOnResponse"
            checked={draft.runOnResponse}
            onChange={(e) => change({ runOnResponse: e.target.checked })}
          />
          {t("script.runOnResponse")}
        </label>
      </fieldset>
    </>
  );
}

export function ScriptRules() {
  return (
    <RuleToolView
      tool={script_rules}
      title="tools.scripting"
      blank={blank}
      Fields={Fields}
      error_field={error_field}
      summary={summary}
    />
  );
}

const kLinePx = 20;

export function ScriptConsole() {
  const { t } = useT();
  const { console: lines } = useStore(scripts);
  const scroller = useRef<HTMLDivElement>(null);
  const virt = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => kLinePx,
    overscan: 8,
  });
  useEffect(() => {
    if (lines.length > 0) virt.scrollToIndex(lines.length - 1, { align: "end" });
  }, [lines.length, virt]);
  return (
    <section className="script-console" aria-label={t("script.console")}>
      <header className="live-head">
        <h2>{t("script.console")}</h2>
        <button type="button" onClick={clear_console}>
          {t("script.clear")}
        </button>
      </header>
      {lines.length === 0 && <p className="muted">{t("script.consoleEmpty")}</p>}
      <div className="console-lines" ref={scroller} tabIndex={0} role="log" data-testid="script-console">
        <div style={{ height: virt.getTotalSize(), position: "relative" }}>
          {virt.getVirtualItems().map((v) => {
            const l = lines[v.index]!;
            return (
              <div
                key={l.key}
                className={`console-line level-${l.level}`}
                data-testid="script-console-line"
                style={{ position: "absolute", top: 0, transform: `translateY(${v.start}px)`, height: kLinePx }}
                title={l.batch.url}
              >
                <span className="console-rule">{l.batch.ruleName}</span>
                {l.line != null && <span className="console-at">:{l.line}</span>}
                <span className="console-msg">{l.message}</span>
              </div>
            );
          })}
        </div>
      </div>
    </section>
  );
}

// The scripts tool: its rules with the editor of the picked one, and the console beside them,
// the same in the main window's rules area and in its own window.
export function ScriptingPanel() {
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void connect_scripts().then((o) => (gone ? o() : (off = o)));
    return () => {
      gone = true;
      off?.();
    };
  }, []);
  return (
    <div className="live-tool scripts" data-testid="scripting-panel">
      <ScriptRules />
      <ScriptConsole />
    </div>
  );
}
