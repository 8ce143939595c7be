// The form of one rule: the fields every rule has, the tool's own, where the rule is used, and its
// annotations. Saving and removal go to the engine at once.
import { key_matches, kSendKey } from "../../components/keys";
import { useEffect, useLayoutEffect, useRef } from "react";
import { useT } from "../../i18n";
import { scenarios, set_assignment, type BaseRule, type RuleTool as Tool } from "../../stores/rules";
import { useStore } from "../../stores/store";
import { Field } from "./Field";
import { kMethods, type FieldFaults } from "./rule_form";
import type { Draft, RuleToolProps } from "./RuleTool";

export interface RuleFormProps<R extends BaseRule> {
  tool: Tool<R>;
  draft: Draft<R>;
  faults: FieldFaults;
  has_faults: boolean;
  // The word left by the last save.
  notice: string | null;
  // Grows each time the form should take the focus, in that field.
  focus_asked: { n: number; field: string };
  // The tool is switched off, so no rule of it acts: the form says so and offers the switch.
  tool_off: boolean;
  tool_name: string;
  switch_on(): void;
  Fields: RuleToolProps<R>["Fields"];
  Notice: RuleToolProps<R>["Notice"];
  change(patch: Partial<R>): void;
  set_draft(next: Draft<R> | null | ((d: Draft<R> | null) => Draft<R> | null)): void;
  save(): Promise<void>;
}

export function RuleForm<R extends BaseRule>(props: RuleFormProps<R>) {
  const { tool, draft, faults, has_faults, notice, Fields, Notice, change, set_draft, save } = props;
  const { t } = useT();
  const form = useRef<HTMLFormElement>(null);
  const { n: focus_n, field: focus_field } = props.focus_asked;
  useEffect(() => {
    if (focus_n === 0) return;
    const el = form.current?.querySelector<HTMLElement>(`[data-testid="field-${focus_field}"]`);
    const folded = el?.closest("details");
    if (folded) folded.open = true;
    el?.focus();
  }, [focus_n, focus_field]);
  return (
    <form
      ref={form}
      className="rule-form"
      data-testid="rule-form"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
      onKeyDown={(e) => {
        if (key_matches(e, kSendKey) || (e.key === "Enter" && has_faults && submits_on_enter(e))) {
          // With Save off the browser's own Enter submits nothing; asked, the form says why not.
          e.preventDefault();
          void save();
        } else if (e.key === "Escape") set_draft(null);
      }}
    >
      {props.tool_off && <ToolOff form={form} tool_name={props.tool_name} switch_on={props.switch_on} />}
      <Field label={t("rules.name")} fault={faults.name}>
        {(id) => (
          <input
            id={id}
            data-testid="field-name"
            value={draft.rule.name}
            onChange={(e) => change({ name: e.target.value } as Partial<R>)}
          />
        )}
      </Field>
      <Field label={t("rules.urlPattern")} hint={t("rules.urlPatternHint")} fault={faults.urlPattern}>
        {(id) => (
          <input
            id={id}
            data-testid="field-urlPattern"
            spellCheck={false}
            value={draft.rule.urlPattern}
            onChange={(e) => change({ urlPattern: e.target.value } as Partial<R>)}
          />
        )}
      </Field>
      {Notice && <Notice draft={draft.rule} />}
      <div className="rule-row2">
        <Field label={t("rules.method")}>
          {(id) => (
            <select
              id={id}
              data-testid="field-method"
              value={draft.rule.method ?? ""}
              onChange={(e) => change({ method: e.target.value || null } as Partial<R>)}
            >
              <option value="">{t("rules.anyMethod")}</option>
              {kMethods.map((m) => (
                <option key={m}>{m}</option>
              ))}
            </select>
          )}
        </Field>
        <Field label={t("rules.priority")} hint={t("rules.priorityHint")} fault={faults.priority}>
          {(id) => (
            <input
              id={id}
              data-testid="field-priority"
              inputMode="numeric"
              value={draft.rule.priority ?? ""}
              onChange={(e) =>
                change({ priority: e.target.value.trim() === "" ? null : Number(e.target.value) } as Partial<R>)
              }
            />
          )}
        </Field>
        <label className="rule-check">
          <input
            type="checkbox"
            data-testid="field-enabled"
            checked={draft.rule.enabled}
            onChange={(e) => change({ enabled: e.target.checked } as Partial<R>)}
          />
          {t("rules.enabled")}
        </label>
      </div>
      <Fields draft={draft.rule} change={change} faults={faults} save={() => void save()} />
      {!draft.is_new && <Assignment tool={tool} id={draft.rule.id} />}
      <details className="rule-annotations">
        <summary>
          {t("rules.externalKey")} · {t("rules.tags")}
        </summary>
        <Field label={t("rules.externalKey")} fault={faults.externalKey}>
          {(id) => (
            <input
              id={id}
              data-testid="field-externalKey"
              value={draft.rule.externalKey ?? ""}
              onChange={(e) => change({ externalKey: e.target.value || null } as Partial<R>)}
            />
          )}
        </Field>
        <Field label={t("rules.tags")} hint={t("rules.tagsHint")} fault={faults.tags}>
          {(id) => (
            <textarea
              id={id}
              rows={2}
              data-testid="field-tags"
              value={draft.tags}
              onChange={(e) => set_draft((d) => d && { ...d, tags: e.target.value, dirty: true })}
            />
          )}
        </Field>
      </details>
      <div className="rule-actions">
        <button type="submit" className="primary" data-testid="rule-save" disabled={has_faults}>
          {draft.is_new ? t("rules.add") : t("rules.save")}
        </button>
        {!draft.is_new && (
          <>
            <button type="button" data-testid="rule-duplicate" onClick={() => void tool.duplicate(draft.rule)}>
              {t("rules.duplicate")}
            </button>
            <button
              type="button"
              data-testid="rule-remove"
              onClick={() => {
                if (window.confirm(t("rules.removeConfirm", { name: draft.rule.name })))
                  void tool.remove(draft.rule.id);
              }}
            >
              {t("rules.remove")}
            </button>
          </>
        )}
        {notice && (
          <span className="muted" role="status" data-testid="rule-notice">
            {notice}
          </span>
        )}
      </div>
    </form>
  );
}

// An Enter in a one-line field submits its form (the browser's implicit submission).
function submits_on_enter(e: React.KeyboardEvent): boolean {
  const el = e.target;
  if (e.shiftKey || e.altKey || e.ctrlKey || e.metaKey || !(el instanceof HTMLInputElement)) return false;
  return !["checkbox", "radio", "button", "submit", "reset", "file", "color", "range", "image"].includes(el.type);
}

// The note that the tool is off, with its switch. Switched on, the note goes; the focus it held
// goes to the form's first field, not to the page's body.
function ToolOff({
  form,
  tool_name,
  switch_on,
}: {
  form: React.RefObject<HTMLFormElement | null>;
  tool_name: string;
  switch_on(): void;
}) {
  const { t } = useT();
  const note = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = note.current;
    const owner = form.current;
    return () => {
      // Run before the note leaves the document, so it still holds the focus it had.
      if (el?.contains(document.activeElement) && owner?.isConnected)
        owner.querySelector<HTMLElement>('[data-testid="field-name"]')?.focus();
    };
  }, [form]);
  return (
    <div className="rule-warning rule-off" role="note" data-testid="tool-off" ref={note}>
      <p>{t("rules.toolOff", { tool: tool_name })}</p>
      <button type="button" data-testid="tool-off-switch" onClick={switch_on}>
        {t("rules.switchOn", { tool: tool_name })}
      </button>
    </div>
  );
}

// Where the rule is used: the shared rules and each scenario, each a check box the engine keeps.
function Assignment<R extends BaseRule>({ tool, id }: { tool: Tool<R>; id: string }) {
  const { t } = useT();
  const reg = useStore(scenarios);
  if (!reg) return null;
  const shared = reg.sharedRuleRefs[tool.kind].includes(id);
  const unused = !shared && !reg.scenarios.some((s) => s.ruleRefs[tool.kind].includes(id));
  return (
    <fieldset className="rule-source" data-testid="rule-assignment">
      <legend>{t("rules.usedBy")}</legend>
      <label>
        <input
          type="checkbox"
          data-testid="assign-shared"
          checked={shared}
          onChange={(e) => void set_assignment(tool, id, { type: "shared" }, e.target.checked)}
        />
        {t("rules.shared")}
      </label>
      {reg.scenarios.map((s) => (
        <label key={s.id}>
          <input
            type="checkbox"
            data-testid="assign-scenario"
            checked={s.ruleRefs[tool.kind].includes(id)}
            onChange={(e) => void set_assignment(tool, id, { type: "scenario", scenarioId: s.id }, e.target.checked)}
          />
          {s.id === reg.activeScenarioId ? t("rules.scenarioActive", { name: s.name }) : s.name}
        </label>
      ))}
      {unused && (
        <span className="rule-fault" role="note">
          {t("rules.unused")}
        </span>
      )}
    </fieldset>
  );
}
