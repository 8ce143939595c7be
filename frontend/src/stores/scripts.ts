// Script rules and the log lines their runs send. The console keeps the newest lines only.
import type { ScriptLogBatch, ScriptRule, ScriptRuleInput } from "../client/generated";
import { EngineError, invoke, listen } from "../client";
import { Store } from "./store";

export const kConsoleLines = 2_000;

export interface ConsoleLine {
  key: string;
  batch: ScriptLogBatch;
  level: ScriptLogBatch["entries"][number]["level"];
  line: number | null;
  message: string;
}

export interface ScriptsState {
  rules: ScriptRule[];
  enabled: boolean | null;
  console: ConsoleLine[];
  error: string | null;
}

export const scripts = new Store<ScriptsState>({ rules: [], enabled: null, console: [], error: null });

let next_key = 0;

function add_logs(batch: ScriptLogBatch): void {
  const lines = batch.entries.map((e) => ({ key: String(next_key++), batch, level: e.level, line: e.line, message: e.message }));
  const all = [...scripts.get().console, ...lines];
  scripts.update({ console: all.length > kConsoleLines ? all.slice(all.length - kConsoleLines) : all });
}

export function clear_console(): void {
  scripts.update({ console: [] });
}

let connections = 0;
let offs: (() => void)[] = [];

export async function connect_scripts(): Promise<() => void> {
  connections += 1;
  if (connections === 1) {
    offs = await Promise.all([
      listen("scripting:log", add_logs),
      listen("tools:script-rules-updated", (rules) => scripts.update({ rules })),
      listen("tools:enabled-updated", (t) => scripts.update({ enabled: t.scriptingEnabled })),
    ]);
    try {
      const [rules, tools] = await Promise.all([invoke("get_script_rules"), invoke("get_tools_enabled")]);
      scripts.update({ rules, enabled: (tools as { scriptingEnabled: boolean }).scriptingEnabled });
    } catch (e) {
      scripts.update({ error: EngineError.from("get_script_rules", e).message });
    }
  }
  return () => {
    connections -= 1;
    if (connections === 0) {
      offs.forEach((off) => off());
      offs = [];
    }
  };
}

// A compile error's place in the script, from the engine's " (line N, position M)".
export function error_position(message: string): { line: number; column: number } | null {
  const m = /\(line (\d+), position (\d+)\)/.exec(message);
  return m ? { line: Number(m[1]), column: Number(m[2]) } : null;
}

async function command(run: () => Promise<unknown>, name: string): Promise<string | null> {
  try {
    await run();
    return null;
  } catch (e) {
    return EngineError.from(name, e).message;
  }
}

export function save_script_rule(rule: ScriptRuleInput, is_new: boolean): Promise<string | null> {
  return is_new
    ? command(() => invoke("add_script_rule", { rule }), "add_script_rule")
    : command(() => invoke("update_script_rule", { rule }), "update_script_rule");
}

export function remove_script_rule(id: string): Promise<string | null> {
  return command(() => invoke("remove_script_rule", { id }), "remove_script_rule");
}

export async function set_scripting_enabled(enabled: boolean): Promise<void> {
  const failed = await command(() => invoke("set_scripting_enabled", { enabled }), "set_scripting_enabled");
  scripts.update(failed ? { error: failed } : { enabled, error: null });
}
