// One rule tool's place: its switch, the list of its rules with their toggles and priority, and
// the form of the picked rule. Each tool brings its blank rule, its own fields and what it takes
// from the selected exchange; saving, duplicating and removal go to the engine at once, and the
// list follows the engine's events. The list is RuleList, the form RuleForm; this holds the draft.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useT, type T, type TextKey } from "../../i18n";
import {
  check_url_pattern,
  new_id,
  rules_area,
  set_annotations,
  set_priority,
  tools_enabled,
  type BaseRule,
  type RuleTool as Tool,
} from "../../stores/rules";
import { selection } from "../../stores/selection";
import { useStore } from "../../stores/store";
import { traffic, type Row } from "../../stores/traffic";
import { field_of_error, parse_tags, rule_of_exchange, tags_text, type FieldFaults } from "./rule_form";
import { RuleForm } from "./RuleForm";
import { RuleList } from "./RuleList";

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
  // The rule made from one captured exchange: its URL and method at least (the blank rule with
  // those, unless the tool says more).
  from_exchange?(row: Row, t: T): R;
  Fields(props: FieldsProps<R>): ReactNode;
  // Faults of the tool's own fields, keyed by field name, checked as the user types.
  check?(draft: R, t: T): FieldFaults;
  summary?(rule: R, t: T): string;
  // Shown under the form: a warning about the saved or typed rule.
  Notice?(props: { draft: R }): ReactNode;
  // The field of the tool's own an engine refusal is about, asked before the shared ones.
  error_field?(message: string): string | null;
}

interface PatternCheck {
  pattern: string;
  fault: string | null;
}

export interface Draft<R> {
  rule: R;
  is_new: boolean;
  tags: string;
  // Edited since it was picked or saved: then a change from elsewhere does not overwrite it.
  dirty: boolean;
  // Seen in the engine's list. A rule just added is missing from it until the list's event comes,
  // which can be after the add's answer; until then its absence is no removal.
  listed: boolean;
}

function to_draft<R extends BaseRule>(rule: R, is_new: boolean, listed = true): Draft<R> {
  return { rule, is_new, tags: tags_text(rule.tags), dirty: false, listed };
}

export function RuleToolView<R extends BaseRule>(props: RuleToolProps<R>) {
  const { tool, title } = props;
  const { t } = useT();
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
  // The engine's word on a typed pattern, kept with the pattern it is about: a word on an earlier
  // pattern says nothing of the one the form holds now (null: the engine accepts it).
  const [pattern_check, set_pattern_check] = useState<PatternCheck | null>(null);
  const [notice, set_notice] = useState<string | null>(null);
  // Asks the form to put the focus in a field: a form the user asked for opens with the focus in
  // its first, a save refused puts it in the field at fault.
  const [focus_asked, set_focus_asked] = useState({ n: 0, field: "name" });
  const tool_name = t(`tools.${tool.kind}` as TextKey);

  useEffect(() => {
    const off = tool.connect().catch((e: unknown) => {
      tool.store.update({ error: String(e instanceof Error ? e.message : e) });
      return () => {};
    });
    return () => void off.then((f) => f());
  }, [tool]);

  // The engine checks the pattern once the typing pauses; a stale answer is dropped.
  const pattern = draft?.rule.urlPattern;
  useEffect(() => {
    if (pattern === undefined || pattern.trim() === "") return;
    let live = true;
    const timer = setTimeout(() => {
      void check_url_pattern(pattern).then((fault) => live && set_pattern_check({ pattern, fault }));
    }, 120);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [pattern]);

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

  const faults_of = (d: Draft<R>, check = pattern_check): FieldFaults => {
    const f: FieldFaults = {};
    if (d.rule.name.trim() === "") f.name = t("rules.required");
    const p = d.rule.urlPattern;
    if (p.trim() === "") f.urlPattern = t("rules.required");
    else if (check?.pattern === p && check.fault !== null)
      f.urlPattern = check.fault === "" ? t("rules.patternRefused") : check.fault;
    const priority = d.rule.priority;
    if (priority !== null && priority !== undefined && (!Number.isInteger(priority) || Math.abs(priority) > 1_000_000))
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

  // A save asked for saves what the form holds or says why not. A pattern typed just before (a
  // paste then Enter) has no word from the engine yet, so it is checked now.
  const save = async () => {
    const draft = latest.current;
    if (!draft) return;
    const p = draft.rule.urlPattern;
    let check = pattern_check;
    if (p.trim() !== "" && check?.pattern !== p) {
      check = { pattern: p, fault: await check_url_pattern(p) };
      set_pattern_check(check);
    }
    const refused = Object.keys(faults_of(draft, check));
    const tags = parse_tags(draft.tags);
    if (refused.length > 0 || typeof tags === "number") {
      set_notice(t("rules.notSaved"));
      set_focus_asked((a) => ({ n: a.n + 1, field: refused[0] ?? "tags" }));
      return;
    }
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
    const base = before
      ? ({ ...rule, priority: before.priority, externalKey: before.externalKey, tags: before.tags } as R)
      : rule;
    if (!(await tool.update(base))) return;
    if (before && (before.priority ?? null) !== (rule.priority ?? null))
      if (!(await set_priority(tool, rule.id, rule.priority ?? null))) return;
    if (
      before &&
      ((before.externalKey ?? null) !== (rule.externalKey ?? null) || tags_text(before.tags) !== tags_text(tags))
    )
      if (!(await set_annotations(tool, rule.id, rule.externalKey || null, tags))) return;
    set_draft((d) => (d && d.rule.id === rule.id ? { ...d, dirty: false } : d));
    set_notice(t("rules.saved"));
  };

  // A form newly opened starts without the word left by the last save.
  const open_form = (rule: R, is_new: boolean, focus = false) => {
    set_notice(null);
    set_draft(to_draft(rule, is_new));
    if (focus) set_focus_asked((a) => ({ n: a.n + 1, field: "name" }));
  };
  const pick = (rule: R) => open_form(rule, false);
  const of_exchange = (row: Row) =>
    props.from_exchange ? props.from_exchange(row, t) : rule_of_exchange(props.blank, row, t);

  // A rule asked for from elsewhere (the traffic list's menu) opens once, here.
  const asked = useStore(rules_area).from;
  useEffect(() => {
    if (!asked || rules_area.get().kind !== tool.kind) return;
    rules_area.update({ from: null });
    const r = traffic.row(asked);
    if (r) open_form(of_exchange(r), true, true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [asked, tool.kind]);

  const on = enabled ? Boolean(enabled[tool.enabled_key]) : false;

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
        <button type="button" data-testid="rule-new" onClick={() => open_form(props.blank(t), true, true)}>
          {t("rules.new")}
        </button>
        <button
          type="button"
          data-testid="rule-from-exchange"
          disabled={!row}
          title={row ? row.url : t("rules.fromExchangeNone")}
          onClick={() => row && open_form(of_exchange(row), true, true)}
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
        <RuleList
          tool={tool}
          list={state.list}
          open={draft?.rule.id}
          tool_name={tool_name}
          summary={props.summary}
          pick={pick}
        />
        {draft ? (
          <RuleForm
            tool={tool}
            draft={draft}
            faults={faults}
            has_faults={has_faults}
            notice={notice}
            focus_asked={focus_asked}
            tool_off={enabled !== null && !on}
            tool_name={tool_name}
            switch_on={() => void tool.set_enabled(true)}
            Fields={props.Fields}
            Notice={props.Notice}
            change={change}
            set_draft={set_draft}
            save={save}
          />
        ) : (
          <p className="muted rule-pick">{t("rules.pick")}</p>
        )}
      </div>
    </section>
  );
}
