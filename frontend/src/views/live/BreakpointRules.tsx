// The breakpoint rules: each with its toggle, what it pauses, and removal; a short form adds one.
// The list takes its store, so the shared rule list can stand in for it later.
import { useState } from "react";
import type { BreakpointRule } from "../../client/generated";
import { useT } from "../../i18n";
import {
  add_breakpoint_rule,
  remove_breakpoint_rule,
  update_breakpoint_rule,
  type BreakpointsState,
} from "../../stores/breakpoints";
import type { Store } from "../../stores/store";
import { useStore } from "../../stores/store";
import { usePatternCheck } from "./pattern_check";

function RuleRow({ rule, onError }: { rule: BreakpointRule; onError: (m: string | null) => void }) {
  const { t } = useT();
  const patch = (p: Partial<BreakpointRule>) => void update_breakpoint_rule(rule, p).then(onError);
  return (
    <li className="live-rule" data-testid="breakpoint-rule" data-id={rule.id}>
      <input type="checkbox" aria-label={t("live.enabled")} checked={rule.enabled} onChange={(e) => patch({ enabled: e.target.checked })} />
      <span className="live-rule-name">{rule.name}</span>
      <code className="live-rule-pattern" title={rule.urlPattern}>{rule.method ? `${rule.method} ` : ""}{rule.urlPattern}</code>
      <label>
        <input type="checkbox" checked={rule.breakRequest} onChange={(e) => patch({ breakRequest: e.target.checked })} />
        {t("bp.breakRequest")}
      </label>
      <label>
        <input type="checkbox" checked={rule.breakResponse} onChange={(e) => patch({ breakResponse: e.target.checked })} />
        {t("bp.breakResponse")}
      </label>
      <button type="button" onClick={() => void remove_breakpoint_rule(rule.id).then(onError)}>
        {t("live.remove")}
      </button>
    </li>
  );
}

export function BreakpointRules({ store }: { store: Store<BreakpointsState> }) {
  const { t } = useT();
  const { rules } = useStore(store);
  const [pattern, set_pattern] = useState("");
  const [method, set_method] = useState("");
  const [on_request, set_on_request] = useState(true);
  const [on_response, set_on_response] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const verdict = usePatternCheck(pattern);
  const add = async () => {
    const failed = await add_breakpoint_rule({
      id: crypto.randomUUID(),
      name: `${t("bp.newName")} ${pattern}`,
      urlPattern: pattern,
      method: method.trim() ? method.trim().toUpperCase() : null,
      enabled: true,
      breakRequest: on_request,
      breakResponse: on_response,
    });
    set_error(failed);
    if (!failed) set_pattern("");
  };
  return (
    <section className="live-rules" aria-label={t("bp.rules")} data-testid="breakpoint-rules">
      <h2>{t("bp.rules")}</h2>
      {rules.length === 0 ? (
        <p className="muted">{t("live.noRules")}</p>
      ) : (
        <ul>
          {rules.map((r) => (
            <RuleRow key={r.id} rule={r} onError={set_error} />
          ))}
        </ul>
      )}
      <form
        className="live-add"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input aria-label={t("live.urlPattern")} placeholder={t("live.urlPattern")} value={pattern} aria-invalid={verdict !== null} data-testid="breakpoint-pattern" onChange={(e) => set_pattern(e.target.value)} />
        <input aria-label={t("live.method")} placeholder={t("live.anyMethod")} value={method} size={7} onChange={(e) => set_method(e.target.value)} />
        <label>
          <input type="checkbox" checked={on_request} onChange={(e) => set_on_request(e.target.checked)} />
          {t("bp.breakRequest")}
        </label>
        <label>
          <input type="checkbox" checked={on_response} onChange={(e) => set_on_response(e.target.checked)} />
          {t("bp.breakResponse")}
        </label>
        <button type="submit">{t("live.add")}</button>
      </form>
      {verdict !== null && (
        <p className="field-error" role="alert" data-testid="breakpoint-pattern-error">
          {verdict || t("live.badPattern")}
        </p>
      )}
      {error && (
        <p className="field-error" role="alert">
          {t("live.error", { message: error })}
        </p>
      )}
    </section>
  );
}
