// Writes src/client/generated.ts from what the engine prints of itself (corvane_engine_surface):
// the command table's names and argument keys, the records' JSON Schemas and the engine's error
// texts. Answers and event payloads name their records in command-results.json and
// event-payloads.json; a name there that the table or the schemas do not know stops the build, so a
// renamed command, key or record fails here or in tsc, never in a user's click.
// Usage: node scripts/generate-client.mjs <engine_surface.json> <generated.ts> [results.json events.json]
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [surfacePath, outPath, resultsPath, eventsPath] = process.argv.slice(2);
if (!surfacePath || !outPath) {
  console.error("usage: generate-client.mjs <engine_surface.json> <generated.ts>");
  process.exit(2);
}
const surface = JSON.parse(readFileSync(surfacePath, "utf8"));
const results = JSON.parse(readFileSync(resultsPath ?? join(here, "command-results.json"), "utf8"));
const events = JSON.parse(readFileSync(eventsPath ?? join(here, "event-payloads.json"), "utf8"));

const problems = [];
const ident = (name) => /^[A-Za-z_$][\w$]*$/.test(name);
const key = (name) => (ident(name) ? name : JSON.stringify(name));
// Records a page sends get "Input" after their name where the received form has the same name.
const inputName = (name) => (name.endsWith("Input") ? name : `${name}Input`);

// One JSON Schema (draft 7, as the engine writes it) as a TypeScript type.
function tsOf(schema, names, depth = 0) {
  if (schema === true || schema === undefined || schema === null) return "JsonValue";
  if (schema === false) return "never";
  if (schema.$ref) {
    const target = schema.$ref.replace(/^#\/(definitions|\$defs)\//, "");
    if (!(target in names)) problems.push(`a schema refers to the unknown record ${target}`);
    return names[target] ?? "unknown";
  }
  if ("const" in schema) return JSON.stringify(schema.const);
  if (Array.isArray(schema.enum)) return schema.enum.map((v) => JSON.stringify(v)).join(" | ") || "never";
  const alts = schema.anyOf ?? schema.oneOf;
  if (Array.isArray(alts)) return alts.map((s) => paren(tsOf(s, names, depth))).join(" | ");
  if (Array.isArray(schema.allOf)) return schema.allOf.map((s) => paren(tsOf(s, names, depth))).join(" & ");
  const type = schema.type;
  if (Array.isArray(type)) return type.map((t) => paren(tsOf({ ...schema, type: t }, names, depth))).join(" | ");
  switch (type) {
    case "string":
      return "string";
    case "integer":
    case "number":
      return "number";
    case "boolean":
      return "boolean";
    case "null":
      return "null";
    case "array": {
      if (Array.isArray(schema.items)) return `[${schema.items.map((s) => tsOf(s, names, depth)).join(", ")}]`;
      if (Array.isArray(schema.prefixItems))
        return `[${schema.prefixItems.map((s) => tsOf(s, names, depth)).join(", ")}]`;
      return `${paren(tsOf(schema.items, names, depth))}[]`;
    }
    case "object":
    case undefined: {
      const props = schema.properties ?? {};
      const required = new Set(schema.required ?? []);
      const pad = "  ".repeat(depth + 1);
      const lines = Object.entries(props).map(([k, s]) => {
        const doc =
          s && typeof s.description === "string" ? `${pad}/** ${s.description.replace(/\*\//g, "* /")} */\n` : "";
        return `${doc}${pad}${key(k)}${required.has(k) ? "" : "?"}: ${tsOf(s, names, depth + 1)};`;
      });
      const extra = schema.additionalProperties;
      if (extra && typeof extra === "object") lines.push(`${pad}[key: string]: ${tsOf(extra, names, depth + 1)};`);
      if (lines.length === 0)
        return type === undefined
          ? "JsonValue"
          : extra === false
            ? "Record<string, never>"
            : "Record<string, JsonValue>";
      return `{\n${lines.join("\n")}\n${"  ".repeat(depth)}}`;
    }
    default:
      problems.push(`a schema has the unknown type ${JSON.stringify(type)}`);
      return "unknown";
  }
}
const paren = (t) => (/[|&]/.test(t) && !t.startsWith("{") ? `(${t})` : t);

const outputNames = Object.fromEntries(Object.keys(surface.outputs).map((n) => [n, n]));
const inputNames = Object.fromEntries(Object.keys(surface.inputs).map((n) => [n, inputName(n)]));

// An answer or payload as command-results.json and event-payloads.json write it: record names,
// "string", "number", "boolean", "null", "unknown", a trailing "[]" and "|" between alternatives.
function named(expr, where) {
  return expr
    .split("|")
    .map((alt) => {
      const t = alt.trim();
      const base = t.replace(/(\[\])+$/, "");
      const arrays = t.slice(base.length);
      if (["string", "number", "boolean", "null", "unknown"].includes(base)) return base + arrays;
      if (!(base in outputNames)) problems.push(`${where} names the unknown record ${base}`);
      return base + arrays;
    })
    .join(" | ");
}

const argType = (p, command) => {
  switch (p.type) {
    case "string":
      return "string";
    case "boolean":
      return "boolean";
    case "number":
    case "integer":
    case "unsignedInteger":
    case "port":
      return "number";
    case "stringArray":
      return "string[]";
    case "array":
      return "JsonValue[]";
    case "objectOfTags":
      return "Record<string, string>";
    case "anyJson":
      return "JsonValue";
    case "jsonToolsOptions":
      return "{ [key: string]: JsonValue }";
    case "record":
    case "recordArray": {
      if (!(p.record in inputNames)) problems.push(`${command}.${p.key} reads the unknown record ${p.record}`);
      return (inputNames[p.record] ?? "unknown") + (p.type === "recordArray" ? "[]" : "");
    }
    default:
      problems.push(`${command}.${p.key} has the unknown type ${p.type}`);
      return "unknown";
  }
};

const commandNames = new Set(surface.commands.map((c) => c.name));
for (const name of Object.keys(results))
  if (!commandNames.has(name)) problems.push(`command-results.json names the unknown command ${name}`);

const out = [];
out.push(
  "// Generated by scripts/generate-client.mjs from the engine's command table, its records' JSON",
  "// Schemas and its error texts; do not edit (the build writes it anew).",
  "/* eslint-disable */",
  "",
  "export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };",
  "",
  "// Records the engine answers and announces.",
);
for (const [name, schema] of Object.entries(surface.outputs).sort(([a], [b]) => a.localeCompare(b)))
  out.push(`export type ${name} = ${tsOf(schema, outputNames)};`);
out.push("", "// Records a page sends as command arguments.");
for (const [name, schema] of Object.entries(surface.inputs).sort(([a], [b]) => a.localeCompare(b)))
  out.push(`export type ${inputName(name)} = ${tsOf(schema, inputNames)};`);

out.push("", "// Every command: its decoded keys (optional ones take null as absent) and its answer.");
out.push("export interface Commands {");
for (const c of [...surface.commands].sort((a, b) => a.name.localeCompare(b.name))) {
  const args = c.params.map(
    (p) => `${key(p.key)}${p.optional ? "?" : ""}: ${argType(p, c.name)}${p.optional ? " | null" : ""}`,
  );
  const result = c.binary ? "ArrayBuffer" : results[c.name] ? named(results[c.name], c.name) : "unknown";
  out.push(
    `  ${c.name}: { kind: "${c.kind}"; args: ${args.length ? `{ ${args.join("; ")} }` : "Record<string, never>"}; result: ${result} };`,
  );
}
out.push("}");
out.push(
  "export type CommandName = keyof Commands;",
  'export type CommandArgs = { [K in CommandName]: Commands[K]["args"] };',
  'export type CommandResult = { [K in CommandName]: Commands[K]["result"] };',
  `export const COMMAND_NAMES: readonly CommandName[] = ${JSON.stringify(surface.commands.map((c) => c.name).sort())};`,
  "",
  "// Every event a page can hear, with its payload.",
  "export interface EventPayload {",
);
for (const [name, payload] of Object.entries(events).sort(([a], [b]) => a.localeCompare(b)))
  out.push(`  ${JSON.stringify(name)}: ${named(payload, name)};`);
out.push("}", "export type EventName = keyof EventPayload;", "");
out.push(
  '// The engine\'s error kinds ({"type", "message"?}) and the words it puts before the message.',
  "export const PROXY_ERRORS = {",
);
for (const e of surface.proxyErrors)
  out.push(`  ${key(e.type)}: { prefix: ${JSON.stringify(e.prefix)}, carriesText: ${e.carriesText} },`);
out.push("} as const;", "export type ProxyErrorType = keyof typeof PROXY_ERRORS;", "");

if (problems.length) {
  console.error(
    `generate-client: the engine and the front end's maps disagree:\n  ${[...new Set(problems)].join("\n  ")}`,
  );
  process.exit(1);
}
// Rewritten only when changed, so an unchanged client rebuilds no page.
const text = out.join("\n");
if (!existsSync(outPath) || readFileSync(outPath, "utf8") !== text) writeFileSync(outPath, text);
