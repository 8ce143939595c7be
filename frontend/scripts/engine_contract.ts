// What the engine really sends against what it declares: each answer and event payload is checked
// against the record its command or event names (command-results.json, event-payloads.json) in the
// schemas corvane_engine_surface prints, the same ones generated.ts is written from. The
// end-to-end harness runs every answer and event of a test through it, so a writer that parts from
// its declared record fails a test instead of a page reading a key that is not there.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

type Schema = boolean | { [key: string]: unknown };
type Definitions = Record<string, Schema>;

const kind = (v: unknown) => (v === null ? "null" : Array.isArray(v) ? "array" : typeof v);

function fits_type(type: string, v: unknown): boolean {
  switch (type) {
    case "integer":
      return typeof v === "number" && Number.isInteger(v);
    case "number":
      return typeof v === "number";
    case "object":
      return kind(v) === "object";
    default:
      return kind(v) === type;
  }
}

// Every way `v` departs from `schema`, each as "where: what", empty when it fits. Covers what the
// engine's schemas use: $ref, const, enum, anyOf/oneOf/allOf, type, minimum, properties, required,
// additionalProperties, items (one schema or a tuple), prefixItems, minItems and maxItems. A key
// the record does not name is a departure too, since the record claims to be the whole answer.
export function mismatches(schema: Schema | undefined, v: unknown, defs: Definitions, at = "answer"): string[] {
  if (schema === undefined || schema === true) return [];
  if (schema === false) return [`${at}: nothing is allowed here`];
  if (typeof schema.$ref === "string") {
    const name = schema.$ref.replace(/^#\/(definitions|\$defs)\//, "");
    if (!(name in defs)) return [`${at}: refers to the unknown record ${name}`];
    return mismatches(defs[name], v, defs, at);
  }
  if ("const" in schema)
    return v === schema.const ? [] : [`${at}: ${JSON.stringify(v)} where ${JSON.stringify(schema.const)} is declared`];
  if (Array.isArray(schema.enum))
    return schema.enum.includes(v) ? [] : [`${at}: ${JSON.stringify(v)} is not one of ${JSON.stringify(schema.enum)}`];
  const alternatives = (schema.anyOf ?? schema.oneOf) as Schema[] | undefined;
  if (Array.isArray(alternatives)) {
    const tried = alternatives.map((s) => mismatches(s, v, defs, at));
    if (tried.some((t) => t.length === 0)) return [];
    // The alternative meant is the one whose kind and tag fit: its faults are the ones to tell.
    const score = (t: string[]) =>
      t.length + 1000 * t.filter((m) => m.startsWith(`${at}: `) || / where ".*" is declared$/.test(m)).length;
    return tried.reduce((a, b) => (score(b) < score(a) ? b : a));
  }
  if (Array.isArray(schema.allOf)) return (schema.allOf as Schema[]).flatMap((s) => mismatches(s, v, defs, at));
  const types =
    schema.type === undefined ? [] : Array.isArray(schema.type) ? (schema.type as string[]) : [schema.type as string];
  if (types.length > 0 && !types.some((t) => fits_type(t, v)))
    return [`${at}: ${kind(v)} where ${types.join(" or ")} is declared`];
  const out: string[] = [];
  if (typeof v === "number" && typeof schema.minimum === "number" && v < schema.minimum)
    out.push(`${at}: ${v} is below ${schema.minimum}`);
  if (kind(v) === "object") {
    const o = v as Record<string, unknown>;
    const props = (schema.properties ?? {}) as Record<string, Schema>;
    for (const key of (schema.required ?? []) as string[]) if (!(key in o)) out.push(`${at}.${key}: missing`);
    const extra = schema.additionalProperties as Schema | undefined;
    for (const [key, value] of Object.entries(o)) {
      if (key in props) out.push(...mismatches(props[key], value, defs, `${at}.${key}`));
      else if (extra !== undefined && extra !== false) out.push(...mismatches(extra, value, defs, `${at}.${key}`));
      else if (schema.properties !== undefined || extra === false) out.push(`${at}.${key}: not in the declared record`);
    }
  }
  if (Array.isArray(v)) {
    const tuple = (
      Array.isArray(schema.prefixItems) ? schema.prefixItems : Array.isArray(schema.items) ? schema.items : null
    ) as Schema[] | null;
    if (typeof schema.minItems === "number" && v.length < schema.minItems)
      out.push(`${at}: ${v.length} items, at least ${schema.minItems} declared`);
    if (typeof schema.maxItems === "number" && v.length > schema.maxItems)
      out.push(`${at}: ${v.length} items, at most ${schema.maxItems} declared`);
    v.forEach((item, i) =>
      out.push(...mismatches(tuple ? tuple[i] : (schema.items as Schema | undefined), item, defs, `${at}[${i}]`)),
    );
  }
  return out;
}

// An answer or payload as the two maps write it ("RequestDetails | null", "SslHost[]", "string").
export function declared(expr: string): Schema {
  const alternatives = expr.split("|").map((alt): Schema => {
    let t = alt.trim();
    let depth = 0;
    while (t.endsWith("[]")) {
      t = t.slice(0, -2);
      depth++;
    }
    let s: Schema =
      t === "unknown"
        ? true
        : ["string", "number", "boolean", "null"].includes(t)
          ? { type: t }
          : { $ref: `#/definitions/${t}` };
    for (let i = 0; i < depth; i++) s = { type: "array", items: s };
    return s;
  });
  return alternatives.length === 1 ? alternatives[0]! : { anyOf: alternatives };
}

export interface Contract {
  // The departures of one answer or payload; empty when it fits or nothing is declared for it.
  answer(command: string, value: unknown): string[];
  event(name: string, payload: unknown): string[];
}

export function contract(
  surface: { outputs: Definitions },
  results: Record<string, string>,
  events: Record<string, string>,
): Contract {
  const check = (map: Record<string, string>, name: string, value: unknown, what: string) =>
    Object.hasOwn(map, name) ? mismatches(declared(map[name]!), value, surface.outputs, what) : [];
  return {
    answer: (command, value) => check(results, command, value, `${command}'s answer`),
    event: (name, payload) => check(events, name, payload, `"${name}"`),
  };
}

// The contract of a build: its printed surface beside the two maps of this tree.
export function load_contract(surface_path: string): Contract {
  const here = dirname(fileURLToPath(import.meta.url));
  const read = (path: string) => JSON.parse(readFileSync(path, "utf8"));
  return contract(
    read(surface_path),
    read(join(here, "command-results.json")),
    read(join(here, "event-payloads.json")),
  );
}
