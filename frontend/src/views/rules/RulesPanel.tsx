// The rules area of the main window: the rule tools on tabs, each the same view its own tool
// window shows.
import { useEffect, useState, type ReactNode } from "react";
import { EngineError, invoke } from "../../client";
import type { RuleKind } from "../../client/generated";
import { useT, type TextKey } from "../../i18n";
import { key_matches } from "../../components/keys";
import { connect_tools_enabled, rules_area, show_rules_area, toggle_rules_area } from "../../stores/rules";
import { connect_scripts } from "../../stores/scripts";
import { useStore } from "../../stores/store";
import { tool_window_options } from "../route";
import { BreakpointsPanel } from "./BreakpointsPanel";
import { ScriptingPanel } from "./ScriptingPanel";
import { BlockListTool } from "./BlockList";
import { MapLocalTool } from "./MapLocal";
import { NetworkConditioningTool } from "./NetworkConditioning";
import "./rules.css";

export const kRuleToolViews: Record<RuleKind, () => ReactNode> = {
  mapLocal: () => <MapLocalTool />,
  blockList: () => <BlockListTool />,
  networkConditioning: () => <NetworkConditioningTool />,
  breakpoints: () => <BreakpointsPanel />,
  scripting: () => <ScriptingPanel />,
};

const kKinds = Object.keys(kRuleToolViews) as RuleKind[];

export const kRulesKey = "Control+Shift+L";

// The tool switches follow "tools:enabled-updated" while any rule view is open.
export function useToolsEnabled(): void {
  useEffect(() => {
    const off = connect_tools_enabled().catch(() => () => {});
    return () => void off.then((f) => f());
  }, []);
}

// One tool alone, as its tool window shows it.
export function RuleToolWindow({ kind }: { kind: RuleKind }) {
  useToolsEnabled();
  return (
    <main className="rule-window" data-testid="tool-window" data-tool={kind}>
      {kRuleToolViews[kind]()}
    </main>
  );
}

export function RulesPanel({ onClose }: { onClose(): void }) {
  const { t } = useT();
  const { kind } = useStore(rules_area);
  const set_kind = (k: RuleKind) => show_rules_area(k);
  const [window_fault, set_window_fault] = useState<string | null>(null);
  useToolsEnabled();
  // The shown tool in a window of its own; one open already comes to the front.
  const pop_out = () => {
    const options = tool_window_options(kind, t(`tools.${kind}` as TextKey));
    set_window_fault(null);
    invoke("open_tool_window", { options })
      .then(() => invoke("show_tool_window", { label: options.label }))
      .catch((e) => set_window_fault(EngineError.from("open_tool_window", e).message));
  };
  const on_tab_key = (e: React.KeyboardEvent) => {
    // Step from the tab that has focus, which need not be the one shown.
    const focused = kKinds.findIndex((k) => document.activeElement?.id === `rules-tab-${k}`);
    const at = focused >= 0 ? focused : kKinds.indexOf(kind);
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    e.preventDefault();
    const next = kKinds[(at + step + kKinds.length) % kKinds.length]!;
    set_kind(next);
    document.getElementById(`rules-tab-${next}`)?.focus();
  };
  return (
    <section className="rules-panel" data-testid="rules-panel" aria-label={t("rules.label")}>
      <div className="rules-tabs" role="tablist" onKeyDown={on_tab_key}>
        {kKinds.map((k) => (
          <button
            key={k}
            id={`rules-tab-${k}`}
            role="tab"
            type="button"
            data-testid={`rules-tab-${k}`}
            aria-selected={k === kind}
            tabIndex={k === kind ? 0 : -1}
            onClick={() => set_kind(k)}
          >
            {t(`tools.${k}` as TextKey)}
          </button>
        ))}
        <span className="spacer" />
        {window_fault && (
          <span className="rule-fault" role="alert" data-testid="rules-window-fault">
            {window_fault}
          </span>
        )}
        <button type="button" data-testid="rules-pop-out" onClick={pop_out}>
          {t("live.popOut")}
        </button>
        <button type="button" aria-label={t("rules.close")} data-testid="rules-close" onClick={onClose}>
          ×
        </button>
      </div>
      <div role="tabpanel" aria-labelledby={`rules-tab-${kind}`} className="rules-tabpanel" key={kind}>
        {kRuleToolViews[kind]()}
      </div>
    </section>
  );
}

// The rules area under the traffic: a bar with its button, and the panel while it is open.
// Ctrl+Shift+L opens and closes it from anywhere in the window.
export function RulesArea() {
  const { t } = useT();
  const { open } = useStore(rules_area);
  const set_open = (o: boolean) => rules_area.update({ open: o });
  // The scripts' console gathers from the window's start, so what ran before its tab opened is there.
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void connect_scripts().then(
      (o) => (gone ? o() : (off = o)),
      () => {},
    );
    return () => {
      gone = true;
      off?.();
    };
  }, []);
  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      if (key_matches(e, kRulesKey)) {
        e.preventDefault();
        toggle_rules_area();
      }
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  }, []);
  if (open) return <RulesPanel onClose={() => set_open(false)} />;
  return (
    <div className="rules-bar">
      <button type="button" data-testid="rules-open" aria-keyshortcuts={kRulesKey} onClick={() => set_open(true)}>
        {t("rules.open")}
      </button>
    </div>
  );
}

// The Tools menu's way to the rules area of this window, beside the tools' own windows.
export function RulesAreaItem({ close }: { close(): void }) {
  const { t } = useT();
  return (
    <button
      type="button"
      role="menuitem"
      data-testid="tools-rules-area"
      aria-keyshortcuts={kRulesKey}
      onClick={() => {
        close();
        show_rules_area();
      }}
    >
      {t("live.rulesArea")}
    </button>
  );
}
