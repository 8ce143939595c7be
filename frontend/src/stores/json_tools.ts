// One JSON workbench's answers: the formatted text with its counts, the tree, a query's matches, the
// schema, or the engine's error record. Each instance serves one panel; only answers change it.
import { invoke, EngineError } from "../client";
import type { JsonQueryMatch as QueryMatch, JsonStats, JsonTree, JsonTreeNode } from "../client/generated";
import { Store } from "./store";

export type { JsonStats, JsonTree, JsonTreeNode, QueryMatch };
// The engine's error record, by its `kind`; `offset` is a byte offset into the query.
export interface JsonToolsError {
  kind: string;
  message?: string;
  offset?: number;
  line?: number;
  column?: number;
  bytes?: number;
  limit?: number;
  depth?: number;
  seconds?: number;
}

export type JsonMode = "format" | "tree" | "jq" | "jsonpath" | "schema";

export interface JsonToolsState {
  mode: JsonMode;
  busy: boolean;
  output: string | null;
  stats: JsonStats | null;
  tree: JsonTree | null;
  matches: QueryMatch[] | null;
  truncated: boolean;
  error: JsonToolsError | null;
}

export interface FormatOptions {
  indent: number;
  minify: boolean;
  sortKeys: boolean;
}

const kCommands = {
  format: "json_tools_format",
  tree: "json_tools_tree",
  jq: "json_tools_jq",
  jsonpath: "json_tools_jsonpath",
  schema: "json_tools_schema",
} as const;

const kInitial: JsonToolsState = {
  mode: "tree",
  busy: false,
  output: null,
  stats: null,
  tree: null,
  matches: null,
  truncated: false,
  error: null,
};

export function as_tools_error(command: string, e: unknown): JsonToolsError {
  const raw = e instanceof EngineError ? e.raw : e;
  if (raw && typeof raw === "object" && typeof (raw as { kind?: unknown }).kind === "string")
    return raw as JsonToolsError;
  return { kind: "engine", message: EngineError.from(command, e).message };
}

export class JsonToolsStore extends Store<JsonToolsState> {
  private generation = 0;
  constructor(private readonly call: typeof invoke = invoke) {
    super(kInitial);
  }

  async run(mode: JsonMode, input: string, query: string, options: FormatOptions): Promise<void> {
    const gen = ++this.generation;
    this.set({ ...kInitial, mode, busy: true });
    const opts = { indent: options.indent, minify: options.minify, sortKeys: options.sortKeys };
    const command = kCommands[mode];
    let next: JsonToolsState;
    try {
      if (mode === "format") {
        const r = await this.call("json_tools_format", { input, options: opts });
        next = { ...kInitial, mode, output: r.output, stats: r.stats };
      } else if (mode === "tree") {
        const r = await this.call("json_tools_tree", { input });
        next = { ...kInitial, mode, tree: r, truncated: r.truncated };
      } else if (mode === "schema") {
        next = { ...kInitial, mode, output: await this.call("json_tools_schema", { input, options: opts }) };
      } else {
        const r =
          mode === "jq"
            ? await this.call("json_tools_jq", { input, filter: query, options: opts })
            : await this.call("json_tools_jsonpath", { input, expression: query, options: opts });
        next = { ...kInitial, mode, matches: r.matches, truncated: r.truncated };
      }
    } catch (e) {
      next = { ...kInitial, mode, error: as_tools_error(command, e) };
    }
    if (gen === this.generation) this.set(next);
  }
}

// The rows of the tree that show: each node whose ancestors are all open, with its depth.
export function visible_nodes(root: JsonTreeNode, open: ReadonlySet<string>): { node: JsonTreeNode; depth: number }[] {
  const out: { node: JsonTreeNode; depth: number }[] = [];
  const walk = (n: JsonTreeNode, depth: number) => {
    out.push({ node: n, depth });
    if (open.has(n.path)) for (const c of n.children) walk(c, depth + 1);
  };
  walk(root, 0);
  return out;
}
