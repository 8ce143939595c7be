// @vitest-environment node
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const generator = join(__dirname, "generate-client.mjs");

// A surface as corvane_engine_surface prints it, cut down to what each case needs.
const surface = {
  commands: [
    {
      name: "start_proxy",
      kind: "async",
      params: [
        { key: "port", type: "port", optional: false },
        { key: "configureSystemProxy", type: "boolean", optional: true },
      ],
      binary: false,
    },
    {
      name: "create_saved_filter",
      kind: "sync",
      params: [
        { key: "name", type: "string", optional: false },
        { key: "query", type: "record", optional: false, record: "QueryRuleGroup" },
      ],
      binary: false,
    },
    { name: "get_details_body_bytes", kind: "sync", params: [], binary: true },
  ],
  inputs: {
    QueryRuleGroup: {
      type: "object",
      properties: {
        combinator: { enum: ["and", "or"] },
        rules: { type: "array", items: { $ref: "#/definitions/QueryRuleGroup" } },
      },
      required: ["rules"],
    },
  },
  outputs: {
    ProxyStatus: {
      type: "object",
      properties: { isRunning: { type: "boolean" }, port: { type: "integer" }, note: { type: ["string", "null"] } },
      required: ["isRunning", "port"],
    },
  },
  proxyErrors: [{ type: "bindFailed", prefix: "Failed to bind port: ", carriesText: true }],
};

function generate(results: object, events: object, changed: object = {}) {
  const dir = mkdtempSync(join(tmpdir(), "corvane-gen-"));
  const files = { surface: { ...surface, ...changed }, results, events };
  for (const [name, value] of Object.entries(files)) writeFileSync(join(dir, `${name}.json`), JSON.stringify(value));
  const out = join(dir, "generated.ts");
  try {
    execFileSync(
      process.execPath,
      [generator, join(dir, "surface.json"), out, join(dir, "results.json"), join(dir, "events.json")],
      { stdio: "pipe" },
    );
    return { ok: true as const, text: readFileSync(out, "utf8") };
  } catch (e) {
    return { ok: false as const, text: String((e as { stderr: Buffer }).stderr) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe("generate-client", () => {
  it("writes each command's keys, optionality and answer, the records and the error texts", () => {
    const { ok, text } = generate(
      { start_proxy: "ProxyStatus", create_saved_filter: "unknown" },
      { "proxy:status": "ProxyStatus" },
    );
    expect(ok, text).toBe(true);
    expect(text).toContain(
      'start_proxy: { kind: "async"; args: { port: number; configureSystemProxy?: boolean | null }; result: ProxyStatus };',
    );
    expect(text).toContain("args: { name: string; query: QueryRuleGroupInput }");
    expect(text).toContain(
      'get_details_body_bytes: { kind: "sync"; args: Record<string, never>; result: ArrayBuffer };',
    );
    expect(text).toMatch(
      /export type ProxyStatus = \{\n {2}isRunning: boolean;\n {2}port: number;\n {2}note\?: string \| null;\n\};/,
    );
    // A record that refers to itself.
    expect(text).toMatch(
      /export type QueryRuleGroupInput = \{\n {2}combinator\?: "and" \| "or";\n {2}rules: QueryRuleGroupInput\[\];/,
    );
    expect(text).toContain('"proxy:status": ProxyStatus;');
    expect(text).toContain('bindFailed: { prefix: "Failed to bind port: ", carriesText: true },');
  });

  it.each([
    ["a command the table lost", { start_proxyy: "ProxyStatus" }, {}, {}, "unknown command start_proxyy"],
    [
      "an answer naming a record the engine lost",
      { start_proxy: "ProxyState" },
      {},
      {},
      "start_proxy names the unknown record ProxyState",
    ],
    [
      "an event payload naming a lost record",
      {},
      { "proxy:status": "ProxyState[]" },
      {},
      "proxy:status names the unknown record ProxyState",
    ],
    [
      "an argument record without a schema",
      {},
      {},
      { inputs: {} },
      "create_saved_filter.query reads the unknown record QueryRuleGroup",
    ],
  ])("stops the build on %s", (_what, results, events, changed, message) => {
    const { ok, text } = generate(results, events, changed);
    expect(ok).toBe(false);
    expect(text).toContain(message);
  });
});
