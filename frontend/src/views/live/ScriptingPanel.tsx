// The scripts tool: its switch, the script rules, the editor of the picked one with the engine's
// compile error at its line, and the console of the lines running scripts print.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useRef, useState } from "react";
import type { ScriptRule, ScriptRuleInput } from "../../client/generated";
import { useT } from "../../i18n";
import {
  clear_console,
  connect_scripts,
  error_position,
  remove_script_rule,
  save_script_rule,
  scripts,
  set_scripting_enabled,
  type ScriptsState,
} from "../../stores/scripts";
import type { Store } from "../../stores/store";
import { useStore } from "../../stores/store";
import { usePatternCheck } from "./pattern_check";
import { ScriptEditor } from "./ScriptEditor";
import "./live.css";

// A new script starts with both hooks; the rule's switches say which of them run.
const kTemplate = `fn on_request(req) {
    // req.headers["x-example"] = "1";
    req
}

fn on_response(res) {
    res
}
`;

// The script rules, by their store, so the shared rule list can stand in for it later.
export function ScriptRules({
  store,
  picked,
  onPick,
}: {
  store: Store<ScriptsState>;
  picked: string | null;
  onPick(id: string | null): void;
}) {
  const { t } = useT();
  const { rules } = useStore(store);
  const [error, set_error] = useState<string | null>(null);
  const toggle = (r: ScriptRule, enabled: boolean) => void save_script_rule({ ...r, enabled }, false).then(set_error);
  return (
    <section className="live-rules" aria-label={t("sc.rules")} data-testid="script-rules">
      <h2>{t("sc.rules")}</h2>
      {rules.length === 0 && <p className="muted">{t("live.noRules")}</p>}
      <ul role="listbox" aria-label={t("sc.rules")}>
        {rules.map((r) => (
          <li key={r.id} className="live-rule" data-testid="script-rule" aria-selected={r.id === picked} role="option">
            <input type="checkbox" aria-label={t("live.enabled")} checked={r.enabled} onChange={(e) => toggle(r, e.target.checked)} />
            <button type="button" className="live-rule-name link" onClick={() => onPick(r.id)}>
              {r.name}
            </button>
            <code className="live-rule-pattern" title={r.urlPattern}>{r.urlPattern}</code>
            <button
              type="button"
              onClick={() =>
                void remove_script_rule(r.id).then((e) => {
                  set_error(e);
                  if (!e && r.id === picked) onPick(null);
                })
              }
            >
              {t("live.remove")}
            </button>
          </li>
        ))}
      </ul>
      <button type="button" data-testid="script-new" onClick={() => onPick("")}>
        {t("sc.new")}
      </button>
      {error && (
        <p className="field-error" role="alert">
          {t("live.error", { message: error })}
        </p>
      )}
    </section>
  );
}

// The form of one rule; `rule` null makes a new one.
function ScriptForm({ rule, onSaved }: { rule: ScriptRule | null; onSaved(id: string): void }) {
  const { t } = useT();
  const [draft, set_draft] = useState<ScriptRuleInput>(
    () =>
      rule ?? {
        id: crypto.randomUUID(),
        name: t("sc.newName"),
        urlPattern: "*",
        method: null,
        enabled: true,
        runOnRequest: true,
        runOnResponse: false,
        script: kTemplate,
      },
  );
  const [error, set_error] = useState<string | null>(null);
  const [saved, set_saved] = useState(false);
  // A new rule is added once; every later save updates it.
  const [stored, set_stored] = useState(rule !== null);
  const position = error ? error_position(error) : null;
  const verdict = usePatternCheck(draft.urlPattern);
  const patch = (p: Partial<ScriptRuleInput>) => {
    set_draft((d) => ({ ...d, ...p }));
    set_saved(false);
  };
  const save = async () => {
    const failed = await save_script_rule(draft, !stored);
    set_error(failed);
    set_saved(!failed);
    if (!failed) {
      set_stored(true);
      onSaved(draft.id);
    }
  };
  return (
    <form
      className="script-form"
      data-testid="script-form"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
      onKeyDown={(e) => {
        if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
          e.preventDefault();
          void save();
        }
      }}
    >
      <div className="script-fields">
        <label>
          {t("live.name")}
          <input data-testid="script-name" value={draft.name} onChange={(e) => patch({ name: e.target.value })} />
        </label>
        <label>
          {t("live.urlPattern")}
          <input
            data-testid="script-pattern"
            value={draft.urlPattern}
            aria-invalid={verdict !== null}
            onChange={(e) => patch({ urlPattern: e.target.value })}
          />
          {verdict !== null && (
            <span className="field-error" role="alert">
              {verdict || t("live.badPattern")}
            </span>
          )}
        </label>
        <label>
          {t("live.method")}
          <input
            size={7}
            placeholder={t("live.anyMethod")}
            value={draft.method ?? ""}
            onChange={(e) => patch({ method: e.target.value.trim() ? e.target.value.trim().toUpperCase() : null })}
          />
        </label>
        <label>
          <input type="checkbox" checked={draft.runOnRequest ?? true} onChange={(e) => patch({ runOnRequest: e.target.checked })} />
          {t("sc.runOnRequest")}
        </label>
        <label>
          <input type="checkbox" checked={draft.runOnResponse ?? false} onChange={(e) => patch({ runOnResponse: e.target.checked })} />
          {t("sc.runOnResponse")}
        </label>
      </div>
      <ScriptEditor
        label={`${t("sc.script")} ${draft.id}`}
        text={draft.script}
        errorLine={position?.line ?? null}
        onChange={(script) => patch({ script })}
        onSave={() => void save()}
      />
      {error && (
        <p className="field-error" role="alert" data-testid="script-error" data-line={position?.line ?? ""}>
          {/* The engine's text already names the line and position; the editor marks the line. */}
          {error}
        </p>
      )}
      <div className="bp-actions">
        <button type="submit" className="primary" data-testid="script-save">
          {t("sc.save")}
        </button>
        {saved && (
          <span role="status" data-testid="script-saved">
            {t("sc.saved")}
          </span>
        )}
        <span className="muted">{t("sc.keys")}</span>
      </div>
    </form>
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
    <section className="script-console" aria-label={t("sc.console")}>
      <header className="live-head">
        <h2>{t("sc.console")}</h2>
        <button type="button" onClick={clear_console}>
          {t("sc.clear")}
        </button>
      </header>
      {lines.length === 0 && <p className="muted">{t("sc.consoleEmpty")}</p>}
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

export function ScriptingPanel() {
  const { t } = useT();
  const state = useStore(scripts);
  // The rule open in the editor: an id, "" for a new one, null for none.
  const [picked, set_picked] = useState<string | null>(null);
  const [generation, set_generation] = useState(0);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void connect_scripts().then((o) => (gone ? o() : (off = o)));
    return () => {
      gone = true;
      off?.();
    };
  }, []);
  const rule = picked ? (state.rules.find((r) => r.id === picked) ?? null) : null;
  const pick = (id: string | null) => {
    set_picked(id);
    set_generation((g) => g + 1);
  };
  return (
    <main className="live-panel" data-testid="scripting-panel" aria-label={t("sc.title")}>
      <header className="live-head">
        <h1>{t("sc.title")}</h1>
        <label className="live-switch">
          <input
            type="checkbox"
            role="switch"
            data-testid="scripting-switch"
            checked={state.enabled ?? false}
            disabled={state.enabled === null}
            onChange={(e) => void set_scripting_enabled(e.target.checked)}
          />
          {t("sc.switch")}
        </label>
      </header>
      {state.error && (
        <p className="field-error" role="alert">
          {t("live.error", { message: state.error })}
        </p>
      )}
      <div className="live-columns scripts">
        <ScriptRules store={scripts} picked={picked} onPick={pick} />
        {picked === null ? (
          <p className="muted">{t("sc.pick")}</p>
        ) : (
          <ScriptForm key={generation} rule={rule} onSaved={(id) => set_picked(id)} />
        )}
        <ScriptConsole />
      </div>
    </main>
  );
}
