// The workspaces: the engine's registry (which one is active and the ordered list), replaced whole
// by "workspaces:updated", and a switch refused elsewhere (the menu, the tray) kept with its reason
// until the user dismisses it or a later switch succeeds.
import { EngineError, invoke, listen } from "../client";
import type {
  RuleAssignmentTargetInput,
  RuleKind,
  Workspace,
  WorkspaceImportPreview,
  WorkspaceRulesPayload,
  WorkspacesPayload,
} from "../client/generated";
import { Follow } from "./follow";
import { Store } from "./store";

export interface WorkspacesState {
  payload: WorkspacesPayload | null;
  // The reason of the last switch the engine refused, in its words.
  switch_failed: string | null;
}

export const workspaces = new Store<WorkspacesState>({ payload: null, switch_failed: null });

// A command's outcome for the view that asked: its value, or the engine's words.
export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

export async function run<T>(command: string, call: () => Promise<T>): Promise<Outcome<T>> {
  try {
    return { ok: true, value: await call() };
  } catch (e) {
    return { ok: false, error: EngineError.from(command, e).message };
  }
}

// The payload of the switch-failed events is the engine's message as a JSON text.
export function failure_text(payload: unknown): string {
  if (typeof payload === "string") return payload;
  return EngineError.from("switch", payload).message;
}

let connected: Promise<() => void> | null = null;
let users = 0;

// Shared by every view that shows workspaces: connected once while any of them is open.
export function connect_workspaces(): Promise<() => void> {
  users++;
  connected ??= (async () => {
    const f = new Follow();
    const offs = [
      await listen(
        "workspaces:updated",
        f.on((p) => {
          const before = workspaces.get().payload?.activeId;
          workspaces.update({
            payload: p,
            ...(before !== undefined && before !== p.activeId ? { switch_failed: null } : {}),
          });
        }),
      ),
      await listen("workspace:switch-failed", (p) => workspaces.update({ switch_failed: failure_text(p) })),
    ];
    const payload = await invoke("get_workspaces");
    f.loaded(() => workspaces.update({ payload }));
    return () => offs.forEach((off) => off());
  })();
  const mine = connected;
  return mine.then(
    (off) => () => {
      if (--users > 0 || connected !== mine) return;
      connected = null;
      off();
    },
    (e) => {
      users--;
      connected = null;
      throw e;
    },
  );
}

export function active_workspace(): Workspace | undefined {
  const p = workspaces.get().payload;
  return p?.workspaces.find((w) => w.id === p.activeId);
}

export const create_workspace = (name: string) => run("create_workspace", () => invoke("create_workspace", { name }));
export const rename_workspace = (id: string, name: string) =>
  run("rename_workspace", () => invoke("rename_workspace", { id, name }));
export const delete_workspace = (id: string) => run("delete_workspace", () => invoke("delete_workspace", { id }));

// From the switcher a refusal stays under it; elsewhere the caller shows it where the user acted.
export async function switch_workspace(id: string, from_switcher = false): Promise<Outcome<null>> {
  const out = await run("set_active_workspace", () => invoke("set_active_workspace", { id }));
  if (out.ok) workspaces.update({ switch_failed: null });
  else if (from_switcher) workspaces.update({ switch_failed: out.error });
  return out;
}

export const kRuleKinds: readonly RuleKind[] = [
  "mapLocal",
  "breakpoints",
  "blockList",
  "networkConditioning",
  "scripting",
];

// The payload's list of each rule kind.
export const kRuleLists = {
  mapLocal: "mapLocal",
  breakpoints: "breakpoints",
  blockList: "blockRules",
  networkConditioning: "throttleRules",
  scripting: "scriptRules",
} as const satisfies Record<RuleKind, keyof WorkspaceRulesPayload>;

export type RuleCounts = Record<RuleKind, number>;

// A rule of any tool, as a workspace's library lists it.
export type AnyRule = WorkspaceRulesPayload[(typeof kRuleLists)[RuleKind]][number];

export function rule_counts(rules: WorkspaceRulesPayload): RuleCounts {
  return Object.fromEntries(kRuleKinds.map((k) => [k, rules[kRuleLists[k]].length])) as RuleCounts;
}

// What deleting a workspace takes with it, read from the engine when the user asks.
export interface WorkspaceLoss {
  rules: RuleCounts;
  scenarios: string[];
}

export async function workspace_loss(id: string): Promise<Outcome<WorkspaceLoss>> {
  return run("get_workspace_rules", async () => {
    const [rules, reg] = await Promise.all([
      invoke("get_workspace_rules", { workspaceId: id }),
      invoke("get_scenarios", { workspaceId: id }),
    ]);
    return { rules: rule_counts(rules), scenarios: reg.scenarios.map((s) => s.name) };
  });
}

export type { WorkspaceImportPreview };

export const export_workspace = (workspaceId: string, path: string) =>
  run("export_workspace_bundle", () => invoke("export_workspace_bundle", { workspaceId, path }));

export const preview_workspace_import = (path: string) =>
  run("preview_workspace_import", () => invoke("preview_workspace_import", { path }));

// An imported workspace is added beside the others; it is not made active.
export const import_workspace = (path: string, name: string | null) =>
  run("import_workspace_bundle", () => invoke("import_workspace_bundle", { path, name }));

// The rule library of one workspace the user looks at, read again whenever the engine says it
// changed: "workspace-rules:updated" for any workspace, the tool events for the active one.
export interface LibraryState {
  id: string | null;
  rules: WorkspaceRulesPayload | null;
  error: string | null;
}

export const library = new Store<LibraryState>({ id: null, rules: null, error: null });

async function load_library(id: string): Promise<void> {
  const out = await run("get_workspace_rules", () => invoke("get_workspace_rules", { workspaceId: id }));
  if (library.get().id !== id) return;
  library.update(out.ok ? { rules: out.value, error: null } : { error: out.error });
}

const kLibraryEvents = [
  "tools:map-local-updated",
  "tools:breakpoints-updated",
  "tools:block-rules-updated",
  "tools:throttle-rules-updated",
  "tools:script-rules-updated",
] as const;

export async function show_library(id: string): Promise<() => void> {
  library.set({ id, rules: null, error: null });
  const reload = () => void load_library(id);
  const offs = [
    await listen("workspace-rules:updated", (p) => p.workspaceId === id && reload()),
    ...(await Promise.all(
      kLibraryEvents.map((e) => listen(e, () => workspaces.get().payload?.activeId === id && reload())),
    )),
  ];
  await load_library(id);
  return () => {
    offs.forEach((off) => off());
    if (library.get().id === id) library.set({ id: null, rules: null, error: null });
  };
}

// A copy of a rule in another workspace, with a new id, placed where the user chose.
export const copy_rule_to_workspace = (
  kind: RuleKind,
  ruleId: string,
  sourceWorkspaceId: string,
  targetWorkspaceId: string,
  assignmentTarget: RuleAssignmentTargetInput | null,
) =>
  run("copy_rule_to_workspace", () =>
    invoke("copy_rule_to_workspace", { kind, ruleId, sourceWorkspaceId, targetWorkspaceId, assignmentTarget }),
  );

export const scenarios_of = (workspaceId: string) =>
  run("get_scenarios", () => invoke("get_scenarios", { workspaceId }));

// A local file becomes a Map Local rule's answer: the engine keeps its own copy of the bytes.
export const import_map_local_rule = (
  workspaceId: string,
  rule: { name: string; urlPattern: string; method: string | null; statusCode: number | null },
  fileContentBase64: string,
  fileExtension: string | null,
  assignmentTarget: RuleAssignmentTargetInput | null,
) =>
  run("import_workspace_map_local_rule", () =>
    invoke("import_workspace_map_local_rule", {
      workspaceId,
      rule: { ...rule, enabled: true, sourceType: "localFile" },
      fileContent: "",
      fileContentBase64,
      fileExtension,
      assignmentTarget,
    }),
  );
