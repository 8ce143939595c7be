// The scenarios of the workspace the dialog shows (the active one until another is picked): the
// list with tags, and the picked scenario's description, tags, tool switches, pass-through hosts,
// SSL prerequisites and rules; activation goes through the engine's preview first.
import { useEffect, useState } from "react";
import type { PassthroughMode, RuleKind, Scenario, WorkspaceRulesPayload } from "../../client/generated";
import { useT, type TextKey } from "../../i18n";
import {
  create_scenario,
  delete_scenario,
  duplicate_scenario,
  export_scenario,
  make_rule_independent,
  shown_scenarios,
  set_scenario_passthrough,
  set_scenario_ssl,
  set_scenario_tags,
  set_scenario_tool,
  update_scenario,
} from "../../stores/scenarios";
import { useStore } from "../../stores/store";
import { kRuleKinds, kRuleLists, workspaces, type AnyRule, type Outcome } from "../../stores/workspaces";
import { parse_tags, tags_text } from "../rules/rule_form";
import { Dialog, FormDialog, Notice, on_option_key } from "./Dialog";
import { ask_save_path, bundle_file_name, kScenarioSuffix, write_text_file } from "./files";
import { ScenarioImport, useImportFlow } from "./ImportDialog";
import { preview_activation_of } from "./ui";

type Note = { kind: "ok" | "error"; text: string } | null;

const kToolKeys = {
  mapLocal: "mapLocalEnabled",
  breakpoints: "breakpointsEnabled",
  blockList: "blockListEnabled",
  networkConditioning: "networkConditioningEnabled",
  scripting: "scriptingEnabled",
} as const satisfies Record<RuleKind, string>;

const lines = (text: string) =>
  text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");

export function ScenariosView() {
  const { t } = useT();
  const sc = useStore(shown_scenarios);
  const { payload } = useStore(workspaces);
  const [picked, set_picked] = useState<string | null>(null);
  const [creating, set_creating] = useState(false);
  const [note, set_note] = useState<Note>(null);
  const imports = useImportFlow("scenario", (text) => set_note({ kind: "ok", text }));
  const reg = sc.registry;
  const list = reg?.scenarios ?? [];
  const shown = list.find((s) => s.id === picked) ?? list.find((s) => s.id === reg?.activeScenarioId);
  const workspace = payload?.workspaces.find((w) => w.id === sc.workspace_id);

  return (
    <div className="ws-split">
      <div className="ws-side">
        <p className="muted">{t("sc.of", { name: workspace?.name ?? "" })}</p>
        <div className="ws-actions">
          <button type="button" data-testid="sc-new" onClick={() => set_creating(true)}>
            {t("sc.new")}
          </button>
          <button type="button" data-testid="sc-import" onClick={() => void imports.start()}>
            {t("sc.import")}
          </button>
        </div>
        <ul className="ws-list" role="listbox" aria-label={t("sc.listLabel")} data-testid="sc-list">
          {list.map((s, i) => (
            <li
              key={s.id}
              role="option"
              tabIndex={s.id === shown?.id ? 0 : -1}
              aria-selected={s.id === shown?.id}
              data-testid="sc-row"
              onClick={() => set_picked(s.id)}
              onKeyDown={(e) => on_option_key(e, i, list, set_picked)}
            >
              <span className="ws-name">{s.name}</span>
              {s.id === reg?.activeScenarioId && <span className="ws-badge">{t("ws.active")}</span>}
              <span className="sc-tags">
                {Object.entries(s.tags ?? {}).map(([k, v]) => (
                  <span key={k} className="sc-tag" data-testid="sc-tag">
                    {v ? `${k}=${v}` : k}
                  </span>
                ))}
              </span>
            </li>
          ))}
        </ul>
        <Notice kind={note?.kind ?? "ok"} text={note?.text ?? null} testid="sc-panel-notice" />
      </div>
      {shown && reg && (
        <ScenarioEditor key={shown.id} scenario={shown} active={shown.id === reg.activeScenarioId} shared={reg.sharedRuleRefs} rules={sc.rules} onNote={set_note} />
      )}
      {creating && <NewScenario onClose={() => set_creating(false)} onMade={(s) => set_picked(s.id)} />}
      {imports.dialog && <ScenarioImport flow={imports} onImported={(s) => set_picked(s.id)} />}
    </div>
  );
}

interface Meta {
  name: string;
  acceptanceCriteria: string;
  expectedOutcome: string;
  ticketUrl: string;
}

const meta_of = (s: Scenario): Meta => ({
  name: s.name,
  acceptanceCriteria: s.acceptanceCriteria ?? "",
  expectedOutcome: s.expectedOutcome ?? "",
  ticketUrl: s.ticketUrl ?? "",
});

// The engine trims and checks every field; a blank optional text clears it.
const meta_input = (m: Meta) => ({
  name: m.name,
  acceptanceCriteria: m.acceptanceCriteria || null,
  expectedOutcome: m.expectedOutcome || null,
  ticketUrl: m.ticketUrl || null,
});

function MetaFields({ meta, change }: { meta: Meta; change(m: Partial<Meta>): void }) {
  const { t } = useT();
  return (
    <>
      <label className="ws-field">
        {t("ws.name")}
        <input data-testid="sc-field-name" value={meta.name} onChange={(e) => change({ name: e.target.value })} />
      </label>
      <label className="ws-field">
        {t("sc.acceptance")}
        <textarea rows={2} data-testid="sc-field-acceptance" value={meta.acceptanceCriteria} onChange={(e) => change({ acceptanceCriteria: e.target.value })} />
      </label>
      <label className="ws-field">
        {t("sc.expected")}
        <textarea rows={2} data-testid="sc-field-expected" value={meta.expectedOutcome} onChange={(e) => change({ expectedOutcome: e.target.value })} />
      </label>
      <label className="ws-field">
        {t("sc.ticket")}
        <input data-testid="sc-field-ticket" value={meta.ticketUrl} placeholder="https://" onChange={(e) => change({ ticketUrl: e.target.value })} />
      </label>
    </>
  );
}

function NewScenario({ onClose, onMade }: { onClose(): void; onMade(s: Scenario): void }) {
  const { t } = useT();
  const [meta, set_meta] = useState<Meta>({ name: "", acceptanceCriteria: "", expectedOutcome: "", ticketUrl: "" });
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const submit = async () => {
    set_busy(true);
    const out = await create_scenario(meta_input(meta));
    set_busy(false);
    if (!out.ok) return set_error(out.error);
    onMade(out.value);
    onClose();
  };
  return (
    <FormDialog
      title={t("sc.newTitle")}
      onClose={onClose}
      testid="sc-new-dialog"
      onSubmit={submit}
      submit={t("ws.create")}
      submitTestid="sc-new-create"
      busy={busy}
      error={error}
    >
      <MetaFields meta={meta} change={(m) => (set_meta({ ...meta, ...m }), set_error(null))} />
      <p className="muted">{t("sc.newHint")}</p>
    </FormDialog>
  );
}

// A field that follows the engine's value (changed by another window or an agent) until the user
// edits it; once the engine holds what was typed, it follows again.
// Texts are compared in the form the engine keeps them (`canon`), so a saved edit counts as held.
export function useFollowed<T extends string>(engine: T, canon: (text: string) => string = (x) => x): [T, (v: T) => void] {
  const [s, set] = useState({ value: engine, base: engine });
  if (s.base !== engine) {
    const held = canon(s.value) === canon(s.base) || canon(s.value) === canon(engine);
    set(held ? { value: engine, base: engine } : { ...s, base: engine });
  }
  return [s.value, (value: T) => set((x) => ({ ...x, value }))];
}

const tags_canon = (text: string) => {
  const tags = parse_tags(text);
  // The engine keeps tags by key.
  return typeof tags === "number" ? text : tags_text(Object.fromEntries(Object.entries(tags).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))));
};

// Host lists as the engine keeps them: trimmed, lower-case, without trailing dots or blank lines.
const hosts_canon = (text: string) =>
  lines(text)
    .map((l) => l.toLowerCase().replace(/\.+$/, ""))
    .join("\n");

// One section of the editor: its own Save, its own refusal in the engine's words.
function useSection() {
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const act = async <T,>(call: () => Promise<Outcome<T>>): Promise<boolean> => {
    set_busy(true);
    set_error(null);
    const out = await call();
    set_busy(false);
    if (!out.ok) set_error(out.error);
    return out.ok;
  };
  return { error, busy, act, clear: () => set_error(null) };
}

function ScenarioEditor({
  scenario,
  active,
  shared,
  rules,
  onNote,
}: {
  scenario: Scenario;
  active: boolean;
  shared: Scenario["ruleRefs"];
  rules: WorkspaceRulesPayload | null;
  onNote(n: Note): void;
}) {
  const { t } = useT();
  const [meta, set_meta] = useState(() => meta_of(scenario));
  const [meta_dirty, set_meta_dirty] = useState(false);
  const [tags, set_tags] = useFollowed(tags_text(scenario.tags), tags_canon);
  const [mode, set_mode] = useFollowed<PassthroughMode | "">(scenario.passthrough?.mode ?? "");
  const [hosts, set_hosts] = useFollowed((scenario.passthrough?.allowHosts ?? []).join("\n"), hosts_canon);
  const [ssl, set_ssl] = useFollowed((scenario.sslPrerequisites ?? []).join("\n"), hosts_canon);
  const [copy_name, set_copy_name] = useState("");
  const [deleting, set_deleting] = useState(false);
  const m = useSection();
  const tg = useSection();
  const tools = useSection();
  const pt = useSection();
  const sl = useSection();
  const act = useSection();

  // Changes made elsewhere show unless the user is editing the description.
  useEffect(() => {
    if (!meta_dirty) set_meta(meta_of(scenario));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scenario.name, scenario.acceptanceCriteria, scenario.expectedOutcome, scenario.ticketUrl]);

  const parsed_tags = parse_tags(tags);

  const export_now = () =>
    act.act(async () => {
      const path = await ask_save_path({
        title: t("sc.exportTitle"),
        defaultPath: bundle_file_name(scenario.name, kScenarioSuffix),
        filters: [{ name: t("ws.bundleFilter"), extensions: ["json"] }],
      });
      if (path === null) return { ok: true as const, value: null };
      const out = await export_scenario(scenario.id);
      if (!out.ok) return out;
      try {
        await write_text_file(path, JSON.stringify(out.value, null, 2));
      } catch (e) {
        return { ok: false as const, error: t("sc.exportWriteFailed", { path, message: e instanceof Error ? e.message : String(e) }) };
      }
      onNote({ kind: "ok", text: t("sc.exported", { name: scenario.name, path }) });
      return { ok: true as const, value: null };
    });

  const by_kind = (kind: RuleKind): AnyRule[] => (rules ? rules[kRuleLists[kind]] : []);
  const rule_of = (kind: RuleKind, id: string) => by_kind(kind).find((r) => r.id === id);

  return (
    <section className="ws-details sc-editor" aria-label={scenario.name} data-testid="sc-editor">
      <div className="ws-actions">
        {active ? (
          <span className="ws-badge">{t("sc.isActive")}</span>
        ) : (
          <button type="button" className="primary" data-testid="sc-preview-activate" onClick={() => preview_activation_of(shown_scenarios.get().workspace_id, scenario.id)}>
            {t("sc.activateEllipsis")}
          </button>
        )}
        <button type="button" data-testid="sc-export" disabled={act.busy} onClick={() => void export_now()}>
          {t("sc.export")}
        </button>
        <button type="button" className="danger" data-testid="sc-delete" onClick={() => set_deleting(true)}>
          {t("sc.delete")}
        </button>
      </div>
      <Notice kind="error" text={act.error} />

      <fieldset className="ws-group" data-testid="sc-tools">
        <legend>{t("sc.tools")}</legend>
        <div className="sc-switches">
          {kRuleKinds.map((k) => (
            <label key={k}>
              <input
                type="checkbox"
                role="switch"
                data-testid={`sc-tool-${k}`}
                checked={scenario.toolStates[kToolKeys[k]]}
                disabled={tools.busy}
                onChange={(e) => void tools.act(() => set_scenario_tool(scenario.id, k, e.target.checked))}
              />
              {t(`tools.${k}` as TextKey)}
            </label>
          ))}
        </div>
        <Notice kind="error" text={tools.error} />
      </fieldset>

      <section className="ws-group" data-testid="sc-rules">
        <h3>{t("sc.rules")}</h3>
        {kRuleKinds.every((k) => scenario.ruleRefs[k].length === 0 && shared[k].length === 0) && <p className="muted">{t("sc.noRules")}</p>}
        {kRuleKinds.map((k) =>
          scenario.ruleRefs[k].length + shared[k].length === 0 ? null : (
            <div key={k} className="sc-rule-kind">
              <h4>{t(`tools.${k}` as TextKey)}</h4>
              <ul>
                {shared[k].map((id) => (
                  <li key={`s-${id}`} className="sc-rule">
                    <span className="ws-name">{rule_of(k, id)?.name ?? id}</span>
                    <span className="muted rule-pattern">{rule_of(k, id)?.urlPattern}</span>
                    <span className="ws-badge">{t("sc.sharedRule")}</span>
                  </li>
                ))}
                {scenario.ruleRefs[k]
                  .filter((id) => !shared[k].includes(id))
                  .map((id) => (
                    <li key={id} className="sc-rule" data-testid="sc-rule" data-rule-id={id}>
                      <span className="ws-name">{rule_of(k, id)?.name ?? id}</span>
                      <span className="muted rule-pattern">{rule_of(k, id)?.urlPattern}</span>
                      <button
                        type="button"
                        data-testid="sc-independent"
                        title={t("sc.independentHint")}
                        disabled={act.busy}
                        onClick={() =>
                          void act.act(async () => {
                            const out = await make_rule_independent(scenario.id, k, id);
                            if (out.ok) onNote({ kind: "ok", text: t("sc.independentDone", { name: rule_of(k, id)?.name ?? id, scenario: scenario.name }) });
                            return out;
                          })
                        }
                      >
                        {t("sc.independent")}
                      </button>
                    </li>
                  ))}
              </ul>
            </div>
          ),
        )}
        <p className="muted">{t("sc.rulesHint")}</p>
      </section>

      <form
        className="ws-group"
        onSubmit={(e) => {
          e.preventDefault();
          void m.act(() => update_scenario(scenario.id, meta_input(meta))).then((ok) => ok && set_meta_dirty(false));
        }}
      >
        <h3>{t("sc.description")}</h3>
        <MetaFields meta={meta} change={(p) => (set_meta({ ...meta, ...p }), set_meta_dirty(true), m.clear())} />
        <Notice kind="error" text={m.error} testid="sc-meta-error" />
        <div className="ws-actions">
          <button type="submit" data-testid="sc-save" disabled={m.busy || !meta_dirty}>
            {t("ws.save")}
          </button>
        </div>
      </form>

      <form
        className="ws-group"
        onSubmit={(e) => {
          e.preventDefault();
          if (typeof parsed_tags !== "number") void tg.act(() => set_scenario_tags(scenario.id, parsed_tags));
        }}
      >
        <h3>{t("sc.tags")}</h3>
        <label className="ws-field">
          <span className="muted">{t("rules.tagsHint")}</span>
          <textarea rows={2} data-testid="sc-field-tags" value={tags} onChange={(e) => (set_tags(e.target.value), tg.clear())} />
        </label>
        {typeof parsed_tags === "number" && <Notice kind="error" text={t("rules.tagsFault", { line: parsed_tags })} />}
        <Notice kind="error" text={tg.error} />
        <div className="ws-actions">
          <button type="submit" data-testid="sc-save-tags" disabled={tg.busy || typeof parsed_tags === "number" || tags_canon(tags) === tags_canon(tags_text(scenario.tags))}>
            {t("sc.saveTags")}
          </button>
        </div>
      </form>

      <form
        className="ws-group"
        onSubmit={(e) => {
          e.preventDefault();
          void pt.act(() => set_scenario_passthrough(scenario.id, mode ? { mode, allowHosts: lines(hosts) } : null));
        }}
      >
        <h3>{t("sc.passthrough")}</h3>
        <p className="muted">{t("sc.passthroughHint")}</p>
        <label className="ws-field">
          {t("sc.passthroughMode")}
          <select data-testid="sc-passthrough-mode" value={mode} onChange={(e) => (set_mode(e.target.value as PassthroughMode | ""), pt.clear())}>
            <option value="">{t("sc.mode.none")}</option>
            {(["allow", "denyUnmatched", "denyAll"] as const).map((v) => (
              <option key={v} value={v}>
                {t(`sc.mode.${v}` as TextKey)}
              </option>
            ))}
          </select>
        </label>
        <label className="ws-field">
          {t("sc.passthroughHosts")}
          <textarea rows={2} data-testid="sc-passthrough-hosts" value={hosts} disabled={!mode} onChange={(e) => (set_hosts(e.target.value), pt.clear())} />
        </label>
        <Notice kind="error" text={pt.error} testid="sc-passthrough-error" />
        <div className="ws-actions">
          <button type="submit" data-testid="sc-save-passthrough" disabled={pt.busy}>
            {t("ws.save")}
          </button>
        </div>
      </form>

      <form
        className="ws-group"
        onSubmit={(e) => {
          e.preventDefault();
          void sl.act(() => set_scenario_ssl(scenario.id, lines(ssl)));
        }}
      >
        <h3>{t("sc.ssl")}</h3>
        <p className="muted">{t("sc.sslHint")}</p>
        <textarea rows={2} aria-label={t("sc.ssl")} data-testid="sc-ssl" value={ssl} onChange={(e) => (set_ssl(e.target.value), sl.clear())} />
        <Notice kind="error" text={sl.error} testid="sc-ssl-error" />
        <div className="ws-actions">
          <button type="submit" data-testid="sc-save-ssl" disabled={sl.busy}>
            {t("ws.save")}
          </button>
        </div>
      </form>

      <form
        className="ws-group ws-row-form"
        onSubmit={(e) => {
          e.preventDefault();
          void act.act(async () => {
            const out = await duplicate_scenario(scenario.id, copy_name);
            if (out.ok) {
              set_copy_name("");
              onNote({ kind: "ok", text: t("sc.duplicated", { name: out.value.name }) });
            }
            return out;
          });
        }}
      >
        <label>
          {t("sc.copyName")}
          <input data-testid="sc-copy-name" value={copy_name} placeholder={t("sc.copyOf", { name: scenario.name })} onChange={(e) => (set_copy_name(e.target.value), act.clear())} />
        </label>
        <button type="submit" data-testid="sc-duplicate" disabled={act.busy || copy_name.trim() === ""}>
          {t("sc.duplicate")}
        </button>
      </form>
      {deleting && <DeleteScenario scenario={scenario} active={active} onClose={() => set_deleting(false)} />}
    </section>
  );
}

function DeleteScenario({ scenario, active, onClose }: { scenario: Scenario; active: boolean; onClose(): void }) {
  const { t } = useT();
  const sc = useStore(shown_scenarios);
  const [error, set_error] = useState<string | null>(null);
  const next = active ? sc.registry?.scenarios.find((s) => s.id !== scenario.id) : undefined;
  const refs = kRuleKinds.reduce((n, k) => n + scenario.ruleRefs[k].length, 0);
  return (
    <Dialog title={t("sc.deleteTitle", { name: scenario.name })} onClose={onClose} testid="sc-delete-dialog">
      <p>{t("sc.deleteBody", { count: refs })}</p>
      {next && <p>{t("sc.deleteNext", { name: next.name })}</p>}
      <Notice kind="error" text={error} />
      <div className="ws-actions">
        <button
          type="button"
          className="danger"
          data-testid="sc-delete-confirm"
          onClick={() =>
            void delete_scenario(scenario.id).then((out) => (out.ok ? onClose() : set_error(out.error)))
          }
        >
          {t("sc.deleteConfirm")}
        </button>
        <button type="button" data-autofocus onClick={onClose}>
          {t("ws.cancel")}
        </button>
      </div>
    </Dialog>
  );
}
