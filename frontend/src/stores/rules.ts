// The rule tools' lists and switches. Each list is the engine's, replaced whole by its
// "tools:*-updated" event; every change goes to the engine at once and comes back through it.
import { EngineError, invoke, listen, type CommandName, type EventName } from "../client";
import type {
  BlockRule,
  MapLocalRule,
  RuleKind,
  RuleAssignmentTargetInput,
  ScenarioRegistryPayload,
  ThrottleRule,
  ToolsEnabledConfig,
} from "../client/generated";
import { Follow } from "./follow";
import { Store } from "./store";

export type RuleToolKind = "mapLocal" | "blockList" | "networkConditioning";

// What every rule of the three tools shares.
// What every rule tool's record holds, as the map-local rule spells it.
export type BaseRule = Pick<
  MapLocalRule,
  "id" | "name" | "enabled" | "urlPattern" | "method" | "priority" | "externalKey" | "tags" | "createdAt" | "updatedAt"
>;

export interface RuleListState<R> {
  list: R[];
  loaded: boolean;
  // The engine's words for the last change that failed, shown where the user acted.
  error: string | null;
}

export interface RuleTool<R extends BaseRule> {
  // Any rule kind of the engine: the breakpoint and script lists can be made the same way.
  kind: RuleKind;
  enabled_key: keyof ToolsEnabledConfig;
  store: Store<RuleListState<R>>;
  connect(): Promise<() => void>;
  add(rule: R): Promise<boolean>;
  update(rule: R): Promise<boolean>;
  remove(id: string): Promise<boolean>;
  duplicate(rule: R): Promise<boolean>;
  set_enabled(enabled: boolean): Promise<boolean>;
}

export const tools_enabled = new Store<ToolsEnabledConfig | null>(null);
let workspace_id: string | null = null;

export function new_id(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

// Runs one change; a refusal lands in the tool's error, a success clears it.
async function attempt<R>(
  store: Store<RuleListState<R>>,
  command: string,
  run: () => Promise<unknown>,
): Promise<boolean> {
  try {
    await run();
    store.update({ error: null });
    return true;
  } catch (e) {
    store.update({ error: EngineError.from(command, e).message });
    return false;
  }
}

// The record for the engine, changed now. The engine keeps the times it is given and reads a
// record without them as made at the Unix epoch, so a changed rule keeps when it was made.
export function as_input<R extends BaseRule>(rule: R): R {
  return { ...rule, updatedAt: new Date().toISOString() };
}

// A rule that goes in as new is made now.
function made_now<R extends BaseRule>(rule: R): R {
  const now = new Date().toISOString();
  return { ...rule, createdAt: now, updatedAt: now };
}

export interface Commands<R> {
  // Follows the tool's list event.
  listen(handler: (list: R[]) => void): Promise<() => void>;
  get(): Promise<R[]>;
  add(rule: R): Promise<unknown>;
  update(rule: R): Promise<unknown>;
  remove(id: string): Promise<unknown>;
  set_enabled(enabled: boolean): Promise<unknown>;
  // The engine's own copy of a stored rule, where it has one: it copies what the rule owns
  // besides its fields (a Map Local rule's payload file).
  duplicate?(id: string): Promise<unknown>;
}

// One rule kind's commands and the event that brings its list.
export interface RuleCommandNames {
  event: EventName;
  get: CommandName;
  add: CommandName;
  update: CommandName;
  remove: CommandName;
  set_enabled: CommandName;
  duplicate?: CommandName;
}

// Every rule kind's commands, each named here once: the tools' calls and their refusals read them here.
export const kRuleCommands = {
  mapLocal: {
    event: "tools:map-local-updated",
    get: "get_map_local_rules",
    add: "add_map_local_rule",
    update: "update_map_local_rule",
    remove: "remove_map_local_rule",
    set_enabled: "set_map_local_enabled",
    duplicate: "duplicate_map_local_rule",
  },
  blockList: {
    event: "tools:block-rules-updated",
    get: "get_block_rules",
    add: "add_block_rule",
    update: "update_block_rule",
    remove: "remove_block_rule",
    set_enabled: "set_block_list_enabled",
  },
  networkConditioning: {
    event: "tools:throttle-rules-updated",
    get: "get_throttle_rules",
    add: "add_throttle_rule",
    update: "update_throttle_rule",
    remove: "remove_throttle_rule",
    set_enabled: "set_network_conditioning_enabled",
  },
  breakpoints: {
    event: "tools:breakpoints-updated",
    get: "get_breakpoints",
    add: "add_breakpoint",
    update: "update_breakpoint",
    remove: "remove_breakpoint",
    set_enabled: "set_breakpoints_enabled",
  },
  scripting: {
    event: "tools:script-rules-updated",
    get: "get_script_rules",
    add: "add_script_rule",
    update: "update_script_rule",
    remove: "remove_script_rule",
    set_enabled: "set_scripting_enabled",
  },
} as const satisfies Record<RuleKind, RuleCommandNames>;

// The order the engine tries rules in: priority descending (none counts as 0), then the older
// first, then by id; the engine's own list comes in no meaningful order.
export function in_rule_order<R extends BaseRule>(list: readonly R[]): R[] {
  const bytes = (s: string) => new TextEncoder().encode(s);
  const by_id = (a: string, b: string) => {
    const x = bytes(a);
    const y = bytes(b);
    for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
    return x.length - y.length;
  };
  return [...list].sort(
    (a, b) =>
      (b.priority ?? 0) - (a.priority ?? 0) || Date.parse(a.createdAt) - Date.parse(b.createdAt) || by_id(a.id, b.id),
  );
}

export function make_tool<R extends BaseRule>(
  kind: RuleKind,
  enabled_key: keyof ToolsEnabledConfig,
  c: Commands<R>,
): RuleTool<R> {
  const store = new Store<RuleListState<R>>({ list: [], loaded: false, error: null });
  // A refusal is reported under the command that was refused.
  const names: RuleCommandNames = kRuleCommands[kind];
  const tool: RuleTool<R> = {
    kind,
    enabled_key,
    store,
    async connect() {
      const f = new Follow();
      const off = await c.listen(f.on((list) => store.update({ list: in_rule_order(list), loaded: true })));
      try {
        const list = in_rule_order(await c.get());
        f.loaded(() => store.update({ list, loaded: true }));
      } catch (e) {
        off();
        throw e;
      }
      return off;
    },
    add: (rule) => attempt(store, names.add, () => c.add(made_now(rule))),
    update: (rule) => attempt(store, names.update, () => c.update(rule)),
    remove: (id) => attempt(store, names.remove, () => c.remove(id)),
    // A copy goes in as a new rule: a fresh id, made now, and no external key, which must stay
    // unique.
    duplicate: (rule) =>
      c.duplicate
        ? attempt(store, names.duplicate ?? names.add, () => c.duplicate!(rule.id))
        : attempt(store, names.add, () =>
            c.add(made_now({ ...rule, id: new_id(), name: `${rule.name} copy`, externalKey: null })),
          ),
    set_enabled: (enabled) => attempt(store, names.set_enabled, () => c.set_enabled(enabled)),
  };
  return tool;
}

const map_local_commands = kRuleCommands.mapLocal;
export const map_local = make_tool<MapLocalRule>("mapLocal", "mapLocalEnabled", {
  listen: (handler) => listen(map_local_commands.event, handler),
  get: () => invoke(map_local_commands.get),
  add: (rule) => invoke(map_local_commands.add, { rule: as_input(rule) }),
  update: (rule) => invoke(map_local_commands.update, { rule: as_input(rule) }),
  remove: (id) => invoke(map_local_commands.remove, { id }),
  set_enabled: (enabled) => invoke(map_local_commands.set_enabled, { enabled }),
  // A file-sourced rule's copy gets a payload file of its own, so it outlives the original's.
  duplicate: (id) => invoke(map_local_commands.duplicate, { id }),
});

const block_commands = kRuleCommands.blockList;
export const block_list = make_tool<BlockRule>("blockList", "blockListEnabled", {
  listen: (handler) => listen(block_commands.event, handler),
  get: () => invoke(block_commands.get),
  add: (rule) => invoke(block_commands.add, { rule: as_input(rule) }),
  update: (rule) => invoke(block_commands.update, { rule: as_input(rule) }),
  remove: (id) => invoke(block_commands.remove, { id }),
  set_enabled: (enabled) => invoke(block_commands.set_enabled, { enabled }),
});

const throttle_commands = kRuleCommands.networkConditioning;
export const network_conditioning = make_tool<ThrottleRule>("networkConditioning", "networkConditioningEnabled", {
  listen: (handler) => listen(throttle_commands.event, handler),
  get: () => invoke(throttle_commands.get),
  add: (rule) => invoke(throttle_commands.add, { rule: as_input(rule) }),
  update: (rule) => invoke(throttle_commands.update, { rule: as_input(rule) }),
  remove: (id) => invoke(throttle_commands.remove, { id }),
  set_enabled: (enabled) => invoke(throttle_commands.set_enabled, { enabled }),
});

// The active workspace's scenarios, for where each rule is used.
export const scenarios = new Store<ScenarioRegistryPayload | null>(null);

export async function connect_tools_enabled(): Promise<() => void> {
  // A registry the engine sends while one is read is as new as the answer, or newer.
  let registries = 0;
  const load_scenarios = async (id: string) => {
    const seen = registries;
    const reg = await invoke("get_scenarios", { workspaceId: id });
    if (workspace_id === id && registries === seen) scenarios.set(reg);
  };
  const f = new Follow();
  const offs = [
    await listen(
      "tools:enabled-updated",
      f.on((p) => tools_enabled.set(p)),
    ),
    await listen("scenarios:updated", (p) => {
      if (p.workspaceId !== workspace_id) return;
      registries += 1;
      scenarios.set(p.registry);
    }),
    // Another workspace made active brings its own scenarios.
    await listen("workspaces:updated", (p) => {
      if (p.activeId === workspace_id) return;
      workspace_id = p.activeId;
      void load_scenarios(p.activeId).catch(() => {});
    }),
  ];
  const now = await invoke("get_tools_enabled");
  f.loaded(() => tools_enabled.set(now));
  workspace_id = (await invoke("get_workspaces")).activeId;
  await load_scenarios(workspace_id);
  return () => offs.forEach((off) => off());
}

// A rule acts only where it is referenced: among the shared rules or in a scenario.
export function set_assignment<R extends BaseRule>(
  tool: RuleTool<R>,
  id: string,
  target: RuleAssignmentTargetInput,
  assigned: boolean,
) {
  return attempt(tool.store, "set_rule_assignment", async () =>
    invoke("set_rule_assignment", {
      workspaceId: await active_workspace(),
      kind: tool.kind,
      ruleId: id,
      target,
      assigned,
    }),
  );
}

// Priority and annotations are kept per workspace; the rule list follows from the event.
export function set_priority<R extends BaseRule>(tool: RuleTool<R>, id: string, priority: number | null) {
  return attempt(tool.store, "set_rule_priority", async () =>
    invoke("set_rule_priority", { workspaceId: await active_workspace(), kind: tool.kind, ruleId: id, priority }),
  );
}

export function set_annotations<R extends BaseRule>(
  tool: RuleTool<R>,
  id: string,
  externalKey: string | null,
  tags: Record<string, string>,
) {
  return attempt(tool.store, "set_rule_annotations", async () =>
    invoke("set_rule_annotations", {
      workspaceId: await active_workspace(),
      kind: tool.kind,
      ruleId: id,
      externalKey,
      tags,
    }),
  );
}

// Asked each time: the active workspace can change from the tray or an agent at any moment.
async function active_workspace(): Promise<string> {
  return (await invoke("get_workspaces")).activeId;
}

// The engine's check of a URL pattern: null when it accepts it, else its words (empty when it
// refuses without any).
export async function check_url_pattern(urlPattern: string): Promise<string | null> {
  try {
    return (await invoke("validate_rule_url_pattern", { urlPattern })) === false ? "" : null;
  } catch (e) {
    return EngineError.from("validate_rule_url_pattern", e).message;
  }
}

// The main window's rules area: whether it is open and which tool it shows. Its bar, the Tools
// menu and Ctrl+Shift+L open it.
// `from` asks the tool shown to open a new rule made from that exchange, as its own button does.
export const rules_area = new Store<{ open: boolean; kind: RuleKind; from?: string | null }>({
  open: false,
  kind: "mapLocal",
  from: null,
});

export function show_rules_area(kind?: RuleKind): void {
  rules_area.update({ open: true, ...(kind ? { kind } : {}) });
}

export function rule_from_exchange(kind: RuleKind, id: string): void {
  rules_area.update({ open: true, kind, from: id });
}

export function toggle_rules_area(): void {
  rules_area.update({ open: !rules_area.get().open });
}

export const kRuleTools = {
  mapLocal: map_local,
  blockList: block_list,
  networkConditioning: network_conditioning,
} as const;
