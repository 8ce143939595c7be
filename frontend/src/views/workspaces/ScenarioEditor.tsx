// The picked scenario: its actions, tool switches and rules, then the forms of its description,
// tags, pass-through hosts and SSL prerequisites, and a copy under a new name.
import { useState } from "react";
import type { RuleKind, Scenario, WorkspaceRulesPayload } from "../../client/generated";
import { useT, type TextKey } from "../../i18n";
import {
  delete_scenario,
  duplicate_scenario,
  export_scenario,
  make_rule_independent,
  set_scenario_tool,
  shown_scenarios,
} from "../../stores/scenarios";
import { useStore } from "../../stores/store";
import { kRuleKinds, kRuleLists, type AnyRule } from "../../stores/workspaces";
import { Dialog, Notice } from "./Dialog";
import { ask_save_path, bundle_file_name, kScenarioSuffix, write_text_file } from "./files";
import { DescriptionForm, PassthroughForm, SslForm, TagsForm, useSection, type Section } from "./ScenarioForms";
import { preview_activation_of } from "./ui";

export type Note = { kind: "ok" | "error"; text: string } | null;

const kToolKeys = {
  mapLocal: "mapLocalEnabled",
  breakpoints: "breakpointsEnabled",
  blockList: "blockListEnabled",
  networkConditioning: "networkConditioningEnabled",
  scripting: "scriptingEnabled",
} as const satisfies Record<RuleKind, string>;

export function ScenarioEditor({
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
  const [deleting, set_deleting] = useState(false);
  // Export, duplication and making a rule independent share one line for the engine's refusal.
  const act = useSection();
  return (
    <section className="ws-details sc-editor" aria-label={scenario.name} data-testid="sc-editor">
      <ScenarioActions
        scenario={scenario}
        active={active}
        act={act}
        onNote={onNote}
        onDelete={() => set_deleting(true)}
      />
      <ScenarioTools scenario={scenario} />
      <ScenarioRules scenario={scenario} shared={shared} rules={rules} act={act} onNote={onNote} />
      <DescriptionForm scenario={scenario} />
      <TagsForm scenario={scenario} />
      <PassthroughForm scenario={scenario} />
      <SslForm scenario={scenario} />
      <DuplicateForm scenario={scenario} act={act} onNote={onNote} />
      {deleting && <DeleteScenario scenario={scenario} active={active} onClose={() => set_deleting(false)} />}
    </section>
  );
}

function ScenarioActions({
  scenario,
  active,
  act,
  onNote,
  onDelete,
}: {
  scenario: Scenario;
  active: boolean;
  act: Section;
  onNote(n: Note): void;
  onDelete(): void;
}) {
  const { t } = useT();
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
        return {
          ok: false as const,
          error: t("sc.exportWriteFailed", { path, message: e instanceof Error ? e.message : String(e) }),
        };
      }
      onNote({ kind: "ok", text: t("sc.exported", { name: scenario.name, path }) });
      return { ok: true as const, value: null };
    });

  return (
    <>
      <div className="ws-actions">
        {active ? (
          <span className="ws-badge">{t("sc.isActive")}</span>
        ) : (
          <button
            type="button"
            className="primary"
            data-testid="sc-preview-activate"
            onClick={() => preview_activation_of(shown_scenarios.get().workspace_id, scenario.id)}
          >
            {t("sc.activateEllipsis")}
          </button>
        )}
        <button type="button" data-testid="sc-export" disabled={act.busy} onClick={() => void export_now()}>
          {t("sc.export")}
        </button>
        <button type="button" className="danger" data-testid="sc-delete" onClick={onDelete}>
          {t("sc.delete")}
        </button>
      </div>
      <Notice kind="error" text={act.error} />
    </>
  );
}

function ScenarioTools({ scenario }: { scenario: Scenario }) {
  const { t } = useT();
  const tools = useSection();
  return (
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
  );
}

function ScenarioRules({
  scenario,
  shared,
  rules,
  act,
  onNote,
}: {
  scenario: Scenario;
  shared: Scenario["ruleRefs"];
  rules: WorkspaceRulesPayload | null;
  act: Section;
  onNote(n: Note): void;
}) {
  const { t } = useT();
  const by_kind = (kind: RuleKind): AnyRule[] => (rules ? rules[kRuleLists[kind]] : []);
  const rule_of = (kind: RuleKind, id: string) => by_kind(kind).find((r) => r.id === id);

  return (
    <section className="ws-group" data-testid="sc-rules">
      <h3>{t("sc.rules")}</h3>
      {kRuleKinds.every((k) => scenario.ruleRefs[k].length === 0 && shared[k].length === 0) && (
        <p className="muted">{t("sc.noRules")}</p>
      )}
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
                          if (out.ok)
                            onNote({
                              kind: "ok",
                              text: t("sc.independentDone", {
                                name: rule_of(k, id)?.name ?? id,
                                scenario: scenario.name,
                              }),
                            });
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
  );
}

function DuplicateForm({ scenario, act, onNote }: { scenario: Scenario; act: Section; onNote(n: Note): void }) {
  const { t } = useT();
  const [copy_name, set_copy_name] = useState("");
  return (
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
        <input
          data-testid="sc-copy-name"
          value={copy_name}
          placeholder={t("sc.copyOf", { name: scenario.name })}
          onChange={(e) => (set_copy_name(e.target.value), act.clear())}
        />
      </label>
      <button type="submit" data-testid="sc-duplicate" disabled={act.busy || copy_name.trim() === ""}>
        {t("sc.duplicate")}
      </button>
    </form>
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
          onClick={() => void delete_scenario(scenario.id).then((out) => (out.ok ? onClose() : set_error(out.error)))}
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
