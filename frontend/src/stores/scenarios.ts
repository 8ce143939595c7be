// The active workspace's scenarios and its rule library. The registry is the engine's, replaced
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

export const scenarios = new Store<ScenariosState>({ workspace_id: null, registry: null, rules: null, switch_failed: null });

const kRuleEvents: EventName[] = [
  "tools:map-local-updated",
  "tools:breakpoints-updated",
  "tools:block-rules-updated",
  "tools:throttle-rules-updated",
  "tools:script-rules-updated",
];

// Registries the engine sent for the shown workspace: one sent while a load is out is as new as
// its answer, or newer, and stays.
let registries = 0;

// Answers for a workspace no longer shown are dropped.
async function load(id: string): Promise<void> {
  const seen = registries;
  const [registry, rules] = await Promise.all([invoke("get_scenarios", { workspaceId: id }), invoke("get_workspace_rules", { workspaceId: id })]);
  if (scenarios.get().workspace_id === id) scenarios.update({ rules, ...(registries === seen ? { registry } : {}) });
}

async function load_rules(id: string): Promise<void> {
  const rules = await invoke("get_workspace_rules", { workspaceId: id });
  if (scenarios.get().workspace_id === id) scenarios.update({ rules });
}

function follow(id: string): void {
  if (scenarios.get().workspace_id === id) return;
  scenarios.update({ workspace_id: id, registry: null, rules: null });
  void load(id).catch(() => {});
}

export async function connect_scenarios(): Promise<() => void> {
  const current = () => scenarios.get().workspace_id;
  const offs = [
    await listen("scenarios:updated", (p) => {
      if (p.workspaceId !== current()) return;
      registries += 1;
      scenarios.update({ registry: p.registry });
    }),
    await listen("scenario:switched", (p) => {
      if (p.workspaceId === current()) scenarios.update({ switch_failed: null });
    }),
    await listen("scenario:switch-failed", (p) => scenarios.update({ switch_failed: failure_text(p) })),
    await listen("workspaces:updated", (p) => follow(p.activeId)),
    await listen("workspace-rules:updated", (p) => {
      if (p.workspaceId === current()) void load_rules(p.workspaceId).catch(() => {});
    }),
    // The active workspace's library lives in the engine: its tool events say it changed.
    ...(await Promise.all(
      kRuleEvents.map((e) =>
        listen(e, () => {
          const id = current();
          if (id) void load_rules(id).catch(() => {});
        }),
      ),
    )),
  ];
  const active = workspaces.get().payload?.activeId ?? (await invoke("get_workspaces")).activeId;
  follow(active);
  return () => offs.forEach((off) => off());
}

export function active_scenario(state = scenarios.get()): Scenario | undefined {
  return state.registry?.scenarios.find((s) => s.id === state.registry?.activeScenarioId);
}

// Every command below acts on the workspace the list shows; the registry follows from the event.
function ws(): string {
  const id = scenarios.get().workspace_id;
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
  run("set_scenario_tool_enabled", () => invoke("set_scenario_tool_enabled", { workspaceId: ws(), scenarioId, kind, enabled }));
export const set_scenario_passthrough = (scenarioId: string, passthrough: ScenarioPassthroughInput | null) =>
  run("set_scenario_passthrough", () => invoke("set_scenario_passthrough", { workspaceId: ws(), scenarioId, passthrough }));
export const set_scenario_ssl = (scenarioId: string, hosts: string[]) =>
  run("set_scenario_ssl_prerequisites", () => invoke("set_scenario_ssl_prerequisites", { workspaceId: ws(), scenarioId, hosts }));
// The scenario gets its own copy of the rule, in the same place; the original stays for the others.
export const make_rule_independent = (scenarioId: string, kind: RuleKind, ruleId: string) =>
  run("make_scenario_rule_independent", () => invoke("make_scenario_rule_independent", { workspaceId: ws(), scenarioId, kind, ruleId }));

export const preview_activation = (scenarioId: string): Promise<Outcome<ScenarioActivationSummary>> =>
  run("preview_scenario_activation", () => invoke("preview_scenario_activation", { workspaceId: ws(), scenarioId }));

export async function activate_scenario(scenarioId: string): Promise<Outcome<ScenarioActivationReport>> {
  const out = await run("activate_scenario", () => invoke("activate_scenario", { workspaceId: ws(), scenarioId }));
  // A refusal shows in the dialog that asked; the one under the switcher is the menu's.
  if (out.ok) scenarios.update({ switch_failed: null });
  return out;
}

export const export_scenario = (scenarioId: string): Promise<Outcome<ScenarioBundle>> =>
  run("export_scenario_bundle", () => invoke("export_scenario_bundle", { workspaceId: ws(), scenarioId }));

export type SharedRules = "merge" | "omit";

export const preview_scenario_import = (bundle: ScenarioBundleInput, sharedRules: SharedRules): Promise<Outcome<ScenarioImportPreview>> =>
  run("preview_scenario_import", () => invoke("preview_scenario_import", { workspaceId: ws(), bundle, options: { sharedRules } }));

export const import_scenario = (bundle: ScenarioBundleInput, sharedRules: SharedRules) =>
  run("import_scenario_bundle", () => invoke("import_scenario_bundle", { workspaceId: ws(), bundle, options: { sharedRules } }));
