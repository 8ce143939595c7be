// Script rules and the log lines their runs send. The console keeps the newest lines only.
import type { ScriptLogBatch, ScriptRule } from "../client/generated";
import { invoke, listen } from "../client";
import { as_input, kRuleCommands, make_tool } from "./rules";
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
  console: ConsoleLine[];
}

export const scripts = new Store<ScriptsState>({ console: [] });

const script_commands = kRuleCommands.scripting;
// The script rules, listed and changed like every other rule tool's; a script that does not
// compile is refused with the engine's words, which name its line.
export const script_rules = make_tool<ScriptRule>("scripting", "scriptingEnabled", {
  listen: (handler) => listen(script_commands.event, handler),
  get: () => invoke(script_commands.get),
  add: (rule) => invoke(script_commands.add, { rule: as_input(rule) }),
  update: (rule) => invoke(script_commands.update, { rule: as_input(rule) }),
  remove: (id) => invoke(script_commands.remove, { id }),
  set_enabled: (enabled) => invoke(script_commands.set_enabled, { enabled }),
});

let next_key = 0;

function add_logs(batch: ScriptLogBatch): void {
  const lines = batch.entries.map((e) => ({
    key: String(next_key++),
    batch,
    level: e.level,
    line: e.line ?? null,
    message: e.message,
  }));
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
    offs = [await listen("scripting:log", add_logs)];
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
