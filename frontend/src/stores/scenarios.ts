// The scenarios and rule library of the active workspace, and of the one the workspaces dialog shows. The registry is the engine's, replaced
// whole by "scenarios:updated"; another workspace made active brings its own. The rule lists are
// read again whenever the engine says they changed.
import { invoke, listen } from "../client";
import type {
  EventName,
  RuleKind,
  Scenario,
  ScenarioActivationReport,
  ScenarioActivationSummary,
  ScenarioBundle,
  ScenarioBundleInput,
  ScenarioImportPreview,
  ScenarioMetadataInput,
  ScenarioPassthroughInput,
  ScenarioRegistryPayload,
  WorkspaceRulesPayload,
} from "../client/generated";
import { Store } from "./store";
import { failure_text, run, workspaces, type Outcome } from "./workspaces";

export interface ScenariosState {
  workspace_id: string | null;
  registry: ScenarioRegistryPayload | null;
  rules: WorkspaceRulesPayload | null;
  // The reason of the last activation the engine refused (here or from the menu).
  switch_failed: string | null;
}

// The active workspace's, which the toolbar's switcher shows and activates from.
export const scenarios = new Store<ScenariosState>({
  workspace_id: null,
  registry: null,
  rules: null,
  switch_failed: null,
});
// The workspace the workspaces dialog has picked (the active one until another is), whose
// scenarios its Scenarios tab lists and edits.
export const shown_scenarios = new Store<ScenariosState>({
  workspace_id: null,
  registry: null,
  rules: null,
  switch_failed: null,
});
let picked: string | null = null;
let active_id: string | null = null;
const kViews = [scenarios, shown_scenarios];

const kRuleEvents: EventName[] = [
  "tools:map-local-updated",
  "tools:breakpoints-updated",
  "tools:block-rules-updated",
  "tools:throttle-rules-updated",
  "tools:script-rules-updated",
];

// Registries the engine sent, counted per workspace: one sent while a load is out is as new as
// its answer, or newer, and stays.
const registries = new Map<string, number>();

// Answers for a workspace no longer shown are dropped.
async function load(view: Store<ScenariosState>, id: string): Promise<void> {
  const seen = registries.get(id) ?? 0;
  const [registry, rules] = await Promise.all([
    invoke("get_scenarios", { workspaceId: id }),
    invoke("get_workspace_rules", { workspaceId: id }),
  ]);
  if (view.get().workspace_id === id)
    view.update({ rules, ...((registries.get(id) ?? 0) === seen ? { registry } : {}) });
}

async function load_rules(id: string): Promise<void> {
  const rules = await invoke("get_workspace_rules", { workspaceId: id });
  for (const view of kViews) if (view.get().workspace_id === id) view.update({ rules });
}

function follow(view: Store<ScenariosState>, id: string): void {
  if (view.get().workspace_id === id) return;
  view.update({ workspace_id: id, registry: null, rules: null });
  void load(view, id).catch(() => {});
}

function follow_shown(): void {
  const known = workspaces.get().payload?.workspaces;
  // A picked workspace that is gone gives way to the active one.
  const id = picked !== null && (!known || known.some((w) => w.id === picked)) ? picked : active_id;
  if (id) follow(shown_scenarios, id);
}

export const picked_workspace = (): string | null => picked;

// The workspaces dialog picked a workspace (null: the active one).
export function show_workspace(id: string | null): void {
  picked = id;
  follow_shown();
}

export async function connect_scenarios(): Promise<() => void> {
  const ids = () => new Set(kViews.map((v) => v.get().workspace_id).filter((id): id is string => id !== null));
  const offs = [
    await listen("scenarios:updated", (p) => {
      registries.set(p.workspaceId, (registries.get(p.workspaceId) ?? 0) + 1);
      for (const view of kViews) if (view.get().workspace_id === p.workspaceId) view.update({ registry: p.registry });
    }),
    await listen("scenario:switched", (p) => {
      if (p.workspaceId === scenarios.get().workspace_id) scenarios.update({ switch_failed: null });
    }),
    await listen("scenario:switch-failed", (p) => scenarios.update({ switch_failed: failure_text(p) })),
    await listen("workspaces:updated", (p) => {
      active_id = p.activeId;
      follow(scenarios, p.activeId);
      follow_shown();
    }),
    await listen("workspace-rules:updated", (p) => {
      if (ids().has(p.workspaceId)) void load_rules(p.workspaceId).catch(() => {});
    }),
    // The active workspace's library lives in the engine: its tool events say it changed.
    ...(await Promise.all(
      kRuleEvents.map((e) =>
        listen(e, () => {
          const id = scenarios.get().workspace_id;
          if (id) void load_rules(id).catch(() => {});
        }),
      ),
    )),
  ];
  active_id = workspaces.get().payload?.activeId ?? (await invoke("get_workspaces")).activeId;
  follow(scenarios, active_id);
  follow_shown();
  return () => offs.forEach((off) => off());
}

export function active_scenario(state = scenarios.get()): Scenario | undefined {
  return state.registry?.scenarios.find((s) => s.id === state.registry?.activeScenarioId);
}

// Every command below acts on the workspace the dialog shows; the registry follows from the event.
function ws(): string {
  const id = shown_scenarios.get().workspace_id;
  if (!id) throw new Error("No workspace");
  return id;
}

export const create_scenario = (metadata: ScenarioMetadataInput) =>
  run("create_scenario", () => invoke("create_scenario", { workspaceId: ws(), metadata }));
export const update_scenario = (scenarioId: string, metadata: ScenarioMetadataInput) =>
  run("update_scenario", () => invoke("update_scenario", { workspaceId: ws(), scenarioId, metadata }));
export const duplicate_scenario = (scenarioId: string, name: string) =>
  run("duplicate_scenario", () => invoke("duplicate_scenario", { workspaceId: ws(), scenarioId, name }));
export const delete_scenario = (scenarioId: string) =>
  run("delete_scenario", () => invoke("delete_scenario", { workspaceId: ws(), scenarioId }));
export const set_scenario_tags = (scenarioId: string, tags: Record<string, string>) =>
  run("set_scenario_tags", () => invoke("set_scenario_tags", { workspaceId: ws(), scenarioId, tags }));
export const set_scenario_tool = (scenarioId: string, kind: RuleKind, enabled: boolean) =>
  run("set_scenario_tool_enabled", () =>
    invoke("set_scenario_tool_enabled", { workspaceId: ws(), scenarioId, kind, enabled }),
  );
export const set_scenario_passthrough = (scenarioId: string, passthrough: ScenarioPassthroughInput | null) =>
  run("set_scenario_passthrough", () =>
    invoke("set_scenario_passthrough", { workspaceId: ws(), scenarioId, passthrough }),
  );
export const set_scenario_ssl = (scenarioId: string, hosts: string[]) =>
  run("set_scenario_ssl_prerequisites", () =>
    invoke("set_scenario_ssl_prerequisites", { workspaceId: ws(), scenarioId, hosts }),
  );
// The scenario gets its own copy of the rule, in the same place; the original stays for the others.
export const make_rule_independent = (scenarioId: string, kind: RuleKind, ruleId: string) =>
  run("make_scenario_rule_independent", () =>
    invoke("make_scenario_rule_independent", { workspaceId: ws(), scenarioId, kind, ruleId }),
  );

// Activation names its workspace: the switcher's is the active one, the dialog's the one it shows.
export const preview_activation = (
  workspaceId: string,
  scenarioId: string,
): Promise<Outcome<ScenarioActivationSummary>> =>
  run("preview_scenario_activation", () => invoke("preview_scenario_activation", { workspaceId, scenarioId }));

export async function activate_scenario(
  workspaceId: string,
  scenarioId: string,
): Promise<Outcome<ScenarioActivationReport>> {
  const out = await run("activate_scenario", () => invoke("activate_scenario", { workspaceId, scenarioId }));
  // A refusal shows in the dialog that asked; the one under the switcher is the menu's.
  if (out.ok) scenarios.update({ switch_failed: null });
  return out;
}

export const export_scenario = (scenarioId: string): Promise<Outcome<ScenarioBundle>> =>
  run("export_scenario_bundle", () => invoke("export_scenario_bundle", { workspaceId: ws(), scenarioId }));

export type SharedRules = "merge" | "omit";

export const preview_scenario_import = (
  bundle: ScenarioBundleInput,
  sharedRules: SharedRules,
): Promise<Outcome<ScenarioImportPreview>> =>
  run("preview_scenario_import", () =>
    invoke("preview_scenario_import", { workspaceId: ws(), bundle, options: { sharedRules } }),
  );

export const import_scenario = (bundle: ScenarioBundleInput, sharedRules: SharedRules) =>
  run("import_scenario_bundle", () =>
    invoke("import_scenario_bundle", { workspaceId: ws(), bundle, options: { sharedRules } }),
  );
