// One rule tool's place: its switch, the list of its rules with their toggles and priority, and
// the form of the picked rule. Each tool brings its blank rule, its own fields and what it takes
// from the selected exchange; saving, duplicating and removal go to the engine at once, and the
// list follows the engine's events. The list holds only its visible rows, so thousands of rules
// cost no more than a screenful.
import { defaultRangeExtractor, useVirtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { scroll_row_into_view } from "../../components/scroll_row";
import { useT, type T, type TextKey } from "../../i18n";
import {
  check_url_pattern,
  new_id,
  rules_area,
  scenarios,
  set_assignment,
  set_annotations,
  set_priority,
  tools_enabled,
  type BaseRule,
  type RuleTool as Tool,
} from "../../stores/rules";
import { selection } from "../../stores/selection";
import { useStore } from "../../stores/store";
import { traffic, type Row } from "../../stores/traffic";
import { field_of_error, kMethods, parse_tags, tags_text, type FieldFaults } from "./rule_form";

export interface FieldsProps<R> {
  draft: R;
  change(patch: Partial<R>): void;
  faults: FieldFaults;
  // Saves the form as its Save button does, for a field with a key of its own (an editor's Ctrl+S).
  save(): void;
}

export interface RuleToolProps<R extends BaseRule> {
  tool: Tool<R>;
  title: TextKey;
  blank(t: T): R;
  // The rule made from one captured exchange: its URL and method at least.
  from_exchange(row: Row, t: T): R;
  Fields(props: FieldsProps<R>): ReactNode;
  // Faults of the tool's own fields, keyed by field name, checked as the user types.
  check?(draft: R, t: T): FieldFaults;
  summary?(rule: R, t: T): string;
  // Shown under the form: a warning about the saved or typed rule.
  Notice?(props: { draft: R }): ReactNode;
  // The field of the tool's own an engine refusal is about, asked before the shared ones.
  error_field?(message: string): string | null;
}

interface Draft<R> {
  rule: R;
  is_new: boolean;
  tags: string;
  // Edited since it was picked or saved: then a change from elsewhere does not overwrite it.
  dirty: boolean;
  // Seen in the engine's list. A rule just added is missing from it until the list's event comes,
  // which can be after the add's answer; until then its absence is no removal.
  listed: boolean;
}

// A row's height, fixed (as the stylesheet sets it) so that a jump to any row lands exactly.
const kRowHeight = 46;
const kRowHeightWithSummary = 62;

function to_draft<R extends BaseRule>(rule: R, is_new: boolean, listed = true): Draft<R> {
  return { rule, is_new, tags: tags_text(rule.tags), dirty: false, listed };
}

export function RuleToolView<R extends BaseRule>(props: RuleToolProps<R>) {
  const { tool, title } = props;
  const { t, language } = useT();
  const state = useStore(tool.store);
  const enabled = useStore(tools_enabled);
  const sel = useStore(selection);
  const [draft, set_drawn_draft] = useState<Draft<R> | null>(null);
  // The draft as the last edit left it. An editor's own key (Ctrl+S in the script editor) can come
  // before React has drawn that edit, so a save reads this rather than the drawn form: what was
  // typed is what is saved.
  const latest = useRef<Draft<R> | null>(null);
  const set_draft = useCallback((next: Draft<R> | null | ((d: Draft<R> | null) => Draft<R> | null)) => {
    latest.current = typeof next === "function" ? next(latest.current) : next;
    set_drawn_draft(latest.current);
  }, []);
  const [pattern_fault, set_pattern_fault] = useState<string | null>(null);
  const [notice, set_notice] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  // The row that takes Tab and the arrows; moved by keys, a click or focus.
  const [active, set_active] = useState(0);
  const focus_active = useRef(false);
  const tool_name = t(`tools.${tool.kind}` as TextKey);

  useEffect(() => {
    const off = tool.connect().catch((e: unknown) => {
      tool.store.update({ error: String(e instanceof Error ? e.message : e) });
      return () => {};
    });
    return () => void off.then((f) => f());
  }, [tool]);

  // The engine checks the pattern as it is typed; a stale answer is dropped.
  const pattern = draft?.rule.urlPattern;
  useEffect(() => {
    if (pattern === undefined) return;
    if (pattern.trim() === "") {
      set_pattern_fault(t("rules.required"));
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      void check_url_pattern(pattern).then((fault) => live && set_pattern_fault(fault === "" ? t("rules.patternRefused") : fault));
    }, 120);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // `t` is new at each drawing; the texts it gives change with the language only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pattern, language]);

  // A rule removed elsewhere closes its form; one changed elsewhere shows its new form unless edited.
  useEffect(() => {
    if (!draft || draft.is_new) return;
    const now = state.list.find((r) => r.id === draft.rule.id);
    if (!now) {
      if (draft.listed) set_draft(null);
    } else if (!draft.dirty && now !== draft.rule) set_draft(to_draft(now, false));
    else if (!draft.listed) set_draft({ ...draft, listed: true });
  }, [state.list, draft, set_draft]);

  const row_id = sel.selected.size === 1 ? [...sel.selected][0]! : null;
  const row = row_id === null ? undefined : traffic.row(row_id);

  const faults_of = (d: Draft<R>): FieldFaults => {
    const f: FieldFaults = {};
    if (d.rule.name.trim() === "") f.name = t("rules.required");
    if (pattern_fault) f.urlPattern = pattern_fault;
    const p = d.rule.priority;
    if (p !== null && p !== undefined && (!Number.isInteger(p) || Math.abs(p) > 1_000_000))
      f.priority = t("rules.numberFault", { min: -1_000_000, max: 1_000_000 });
    const tags = parse_tags(d.tags);
    if (typeof tags === "number") f.tags = t("rules.tagsFault", { line: tags });
    return Object.assign(f, props.check?.(d.rule, t));
  };
  const faults: FieldFaults = draft ? faults_of(draft) : {};
  const has_faults = Object.keys(faults).length > 0;
  // The engine's refusal of the last save shows at the field it is about; it never blocks a retry.
  const error_field = draft && state.error ? (props.error_field?.(state.error) ?? field_of_error(state.error)) : null;
  if (error_field && state.error) faults[error_field] ??= state.error;

  const change = (patch: Partial<R>) => {
    set_notice(null);
    if (tool.store.get().error) tool.store.update({ error: null });
    set_draft((d) => (d ? { ...d, rule: { ...d.rule, ...patch }, dirty: true } : d));
  };

  const save = async () => {
    const draft = latest.current;
    if (!draft || Object.keys(faults_of(draft)).length > 0) return;
    const tags = parse_tags(draft.tags);
    if (typeof tags === "number") return;
    const rule = { ...draft.rule, tags, id: draft.rule.id || new_id() } as R;
    if (draft.is_new) {
      if (await tool.add(rule)) {
        // The engine's record (with its times) replaces this one when its event comes.
        set_draft(to_draft(rule, false, false));
        set_notice(t("rules.saved"));
      }
      return;
    }
    const before = state.list.find((r) => r.id === rule.id);
    // The record goes in with its old priority and annotations; those have commands of their own.
    const base = before ? ({ ...rule, priority: before.priority, externalKey: before.externalKey, tags: before.tags } as R) : rule;
    if (!(await tool.update(base))) return;
    if (before && (before.priority ?? null) !== (rule.priority ?? null))
      if (!(await set_priority(tool, rule.id, rule.priority ?? null))) return;
    if (before && ((before.externalKey ?? null) !== (rule.externalKey ?? null) || tags_text(before.tags) !== tags_text(tags)))
      if (!(await set_annotations(tool, rule.id, rule.externalKey || null, tags))) return;
    set_draft((d) => (d && d.rule.id === rule.id ? { ...d, dirty: false } : d));
    set_notice(t("rules.saved"));
  };

  // A form newly opened starts without the word left by the last save.
  const open_form = (rule: R, is_new: boolean) => {
    set_notice(null);
    set_draft(to_draft(rule, is_new));
  };
  const pick = (rule: R) => open_form(rule, false);

  const count = state.list.length;
  const row_height = props.summary ? kRowHeightWithSummary : kRowHeight;
  const at = Math.min(active, Math.max(0, count - 1));
  const virt = useVirtualizer({
    count,
    getScrollElement: () => scroller.current,
    estimateSize: () => row_height,
    getItemKey: (i) => state.list[i]?.id ?? i,
    overscan: 6,
    // The row with focus stays in the DOM while scrolled out of sight, so focus is never dropped.
    rangeExtractor: (range) => {
      const rows = defaultRangeExtractor(range);
      if (count > 0 && !rows.includes(at)) {
        rows.push(at);
        rows.sort((a, b) => a - b);
      }
      return rows;
    },
  });

  // A row reached by keys takes focus once it is rendered; the list has scrolled it into sight.
  useLayoutEffect(() => {
    if (!focus_active.current) return;
    focus_active.current = false;
    scroller.current?.querySelector<HTMLElement>(`[data-index="${at}"]`)?.focus({ preventScroll: true });
  }, [at]);

  const on_list_key = (e: React.KeyboardEvent, index: number) => {
    const move = (to: number) => {
      e.preventDefault();
      const next = Math.max(0, Math.min(to, count - 1));
      focus_active.current = next !== at;
      set_active(next);
      if (scroller.current) scroll_row_into_view(scroller.current, next, row_height);
    };
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight ?? 0) / row_height) - 1);
    if (e.key === "ArrowDown") move(index + 1);
    else if (e.key === "ArrowUp") move(index - 1);
    else if (e.key === "PageDown") move(index + page);
    else if (e.key === "PageUp") move(index - page);
    else if (e.key === "Home") move(0);
    else if (e.key === "End") move(count - 1);
    else if (e.key === "Enter") pick(state.list[index]!);
    else if (e.key === " ") {
      e.preventDefault();
      const r = state.list[index]!;
      void tool.update({ ...r, enabled: !r.enabled });
    } else if (e.key === "Delete") {
      const r = state.list[index]!;
      if (window.confirm(t("rules.removeConfirm", { name: r.name }))) void tool.remove(r.id);
    }
  };

  // A rule asked for from elsewhere (the traffic list's menu) opens once, here.
  const asked = useStore(rules_area).from;
  useEffect(() => {
    if (!asked || rules_area.get().kind !== tool.kind) return;
    rules_area.update({ from: null });
    const r = traffic.row(asked);
    if (r) open_form(props.from_exchange(r, t), true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [asked, tool.kind]);

  const on = enabled ? Boolean(enabled[tool.enabled_key]) : false;
  const open = draft?.rule.id;

  return (
    <section className="rule-tool" data-testid={`rule-tool-${tool.kind}`} aria-label={t(title)}>
      <header className="rule-tool-head">
        <h2>{t(title)}</h2>
        <label className="rule-switch">
          <input
            type="checkbox"
            role="switch"
            data-testid="tool-switch"
            checked={on}
            disabled={!enabled}
            aria-label={t("rules.switch", { tool: tool_name })}
            onChange={(e) => void tool.set_enabled(e.target.checked)}
          />
          <span>{on ? t("rules.on") : t("rules.off")}</span>
        </label>
        <span className="spacer" />
        <button type="button" data-testid="rule-new" onClick={() => open_form(props.blank(t), true)}>
          {t("rules.new")}
        </button>
        <button
          type="button"
          data-testid="rule-from-exchange"
          disabled={!row}
          title={row ? row.url : t("rules.fromExchangeNone")}
          onClick={() => row && open_form(props.from_exchange(row, t), true)}
        >
          {t("rules.fromExchange")}
        </button>
      </header>
      {state.error && !error_field && (
        <p className="rule-error" role="alert" data-testid="rule-error">
          {state.error}
        </p>
      )}
      <div className="rule-tool-body">
        <div className="rule-list" role="listbox" aria-label={t("rules.list", { tool: tool_name })} ref={scroller} data-testid="rule-list">
          {count === 0 && <p className="muted rule-empty">{t("rules.none")}</p>}
          <div className="rule-rows" role="presentation" style={{ height: virt.getTotalSize() }}>
            {virt.getVirtualItems().map((v) => {
              const r = state.list[v.index]!;
              return (
                <div
                  key={v.key}
                  data-index={v.index}
                  style={{ transform: `translateY(${v.start}px)`, height: row_height }}
                  role="option"
                  aria-selected={r.id === open}
                  aria-setsize={count}
                  aria-posinset={v.index + 1}
                  tabIndex={v.index === at ? 0 : -1}
                  data-testid="rule-row"
                  data-rule-id={r.id}
                  className={r.enabled ? "" : "rule-off"}
                  onFocus={(e) => e.target === e.currentTarget && set_active(v.index)}
                  onClick={() => pick(r)}
                  onKeyDown={(e) => e.target === e.currentTarget && on_list_key(e, v.index)}
                >
                  <input
                    type="checkbox"
                    tabIndex={-1}
                    data-testid="rule-enabled"
                    checked={r.enabled}
                    aria-label={t("rules.ruleEnabled", { name: r.name })}
                    onClick={(e) => e.stopPropagation()}
                    onChange={(e) => void tool.update({ ...r, enabled: e.target.checked })}
                  />
                  <span className="rule-name">{r.name}</span>
                  {r.priority !== null && r.priority !== undefined && (
                    <span className="rule-badge">{t("rules.priorityShort", { priority: r.priority })}</span>
                  )}
                  <span className="rule-pattern">
                    {r.method ? `${r.method} ` : ""}
                    {r.urlPattern}
                  </span>
                  {props.summary && <span className="rule-summary muted">{props.summary(r, t)}</span>}
                </div>
              );
            })}
          </div>
        </div>
        {draft ? (
          <form
            className="rule-form"
            data-testid="rule-form"
            onSubmit={(e) => {
              e.preventDefault();
              void save();
            }}
            onKeyDown={(e) => {
              if ((e.ctrlKey || e.metaKey) && e.key === "Enter") {
                e.preventDefault();
                void save();
              } else if (e.key === "Escape") set_draft(null);
            }}
          >
            <Field label={t("rules.name")} fault={faults.name}>
              {(id) => (
                <input id={id} data-testid="field-name" value={draft.rule.name} onChange={(e) => change({ name: e.target.value } as Partial<R>)} />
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
            {props.Notice && <props.Notice draft={draft.rule} />}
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
                    onChange={(e) => change({ priority: e.target.value.trim() === "" ? null : Number(e.target.value) } as Partial<R>)}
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
            <props.Fields draft={draft.rule} change={change} faults={faults} save={() => void save()} />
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
                      if (window.confirm(t("rules.removeConfirm", { name: draft.rule.name }))) void tool.remove(draft.rule.id);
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
        ) : (
          <p className="muted rule-pick">{t("rules.pick")}</p>
        )}
      </div>
    </section>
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

let field_seq = 0;

// A labelled field with its hint and, when the engine or the form refuses it, the fault under it.
export function Field({ label, hint, fault, children }: { label: string; hint?: string; fault?: string | undefined; children(id: string): ReactNode }) {
  const [id] = useState(() => `rule-field-${++field_seq}`);
  return (
    <div className={fault ? "rule-field has-fault" : "rule-field"}>
      <label htmlFor={id}>{label}</label>
      {children(id)}
      {fault ? (
        <span className="rule-fault" role="alert" data-testid="field-fault">
          {fault}
        </span>
      ) : hint ? (
        <span className="muted rule-hint">{hint}</span>
      ) : null}
    </div>
  );
}
