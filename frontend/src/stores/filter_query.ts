// The filter bar's text form of a query, read into the engine's query tree.
//
//   host:example.com status>=400 -method:OPTIONS     terms, all of which must hold
//   (host:a.com or host:b.com) type:json             "or", "and", parentheses; "-" or "not" negates
//   status:4xx  method:get,post  size>10kb  duration:100ms..2s  has:resheader  no:status
//   "free text" or a bare word                        the URL contains it
//
// Operators: ":" (contains for texts, equals otherwise), "=", "!=", "~" (regular expression),
// "^=" (starts with), "$=" (ends with), ">", ">=", "<", "<=". A list a,b tests any of them; a..b
// a range. A fault names its place in the text so the bar can point at it.

import type { FilterValue, QueryField, QueryRule, QueryRuleGroup } from "../client/generated";

export type { FilterValue, QueryField, QueryRule, QueryRuleGroup };

export type Family = "text" | "body" | "enumerated" | "headers" | "number" | "status" | "timestamp" | "flag" | "tools";

interface FieldInfo {
  name: QueryField;
  family: Family;
  aliases: string[];
  unit?: "size" | "duration";
}

const kFields: FieldInfo[] = [
  { name: "url", family: "text", aliases: [] },
  { name: "host", family: "text", aliases: ["domain"] },
  { name: "path", family: "text", aliases: [] },
  { name: "query", family: "text", aliases: [] },
  { name: "protocol", family: "enumerated", aliases: ["proto", "version"] },
  { name: "method", family: "enumerated", aliases: [] },
  { name: "requestBody", family: "body", aliases: ["reqbody"] },
  { name: "requestHeader", family: "headers", aliases: ["reqheader"] },
  { name: "responseBody", family: "body", aliases: ["resbody", "body"] },
  { name: "responseHeader", family: "headers", aliases: ["resheader", "header"] },
  { name: "client", family: "text", aliases: ["app"] },
  { name: "requestCookies", family: "text", aliases: ["reqcookie", "cookie"] },
  { name: "responseCookies", family: "text", aliases: ["rescookie", "setcookie"] },
  { name: "statusCode", family: "status", aliases: ["status", "code"] },
  { name: "contentType", family: "text", aliases: ["type", "ct"] },
  { name: "requestSize", family: "number", aliases: ["reqsize"], unit: "size" },
  { name: "responseSize", family: "number", aliases: ["size", "ressize"], unit: "size" },
  { name: "duration", family: "number", aliases: ["dur", "took"], unit: "duration" },
  { name: "timestamp", family: "timestamp", aliases: ["time", "at"] },
  { name: "sessionId", family: "text", aliases: ["session"] },
  { name: "scenarioId", family: "text", aliases: ["scenario"] },
  { name: "simulatorId", family: "text", aliases: ["simulator"] },
  { name: "answeredByOrigin", family: "flag", aliases: ["origin"] },
  { name: "answeringRuleId", family: "text", aliases: ["rule"] },
  { name: "answeringRuleKey", family: "text", aliases: ["rulekey"] },
  { name: "responseTool", family: "tools", aliases: ["tool"] },
  { name: "corvaneInternal", family: "flag", aliases: ["internal"] },
];

const kFieldByName = new Map<string, FieldInfo>();
for (const f of kFields) {
  kFieldByName.set(f.name.toLowerCase(), f);
  for (const a of f.aliases) kFieldByName.set(a, f);
}

export const kToolNames = [
  "breakpoint",
  "repeat",
  "map-local",
  "block-list",
  "network-conditioning",
  "scripting",
  "passthrough",
  "upgraded-tunnel",
];

export type QueryErrorCode =
  | "unclosedQuote"
  | "unclosedParen"
  | "unexpectedParen"
  | "missingValue"
  | "missingTerm"
  | "unknownField"
  | "badOperator"
  | "notANumber"
  | "badFlag"
  | "badTool"
  | "badRange";

export interface QueryError {
  code: QueryErrorCode;
  // Offsets into the text, end exclusive; the bar underlines this span.
  start: number;
  end: number;
  params: Record<string, string>;
}

export type ParseResult = { ok: true; query: QueryRuleGroup | null } | { ok: false; error: QueryError };

class Fault {
  constructor(readonly error: QueryError) {}
}

function fail(code: QueryErrorCode, start: number, end: number, params: Record<string, string> = {}): never {
  throw new Fault({ code, start, end: Math.max(end, start + 1), params });
}

type Token =
  | { t: "("; at: number }
  | { t: ")"; at: number }
  | { t: "not"; at: number; end: number }
  | { t: "and" | "or"; at: number; end: number }
  | {
      t: "term";
      at: number;
      end: number;
      field?: { info: FieldInfo; at: number; end: number };
      op: string;
      opAt: number;
      items: Item[];
    };

interface Item {
  text: string;
  quoted: boolean;
  at: number;
  end: number;
}

const kOperators = ["!=", ">=", "<=", "^=", "$=", ":", "=", "~", ">", "<"];

const is_space = (c: string | undefined) => c !== undefined && /\s/.test(c);
const ends_item = (c: string | undefined) => c === undefined || is_space(c) || c === ")" || c === ",";

function tokenize(text: string): Token[] {
  const out: Token[] = [];
  let i = 0;
  const n = text.length;

  const read_item = (): Item => {
    const at = i;
    if (text[i] === '"') {
      i++;
      let s = "";
      while (i < n && text[i] !== '"') {
        if (text[i] === "\\" && i + 1 < n) i++;
        s += text[i];
        i++;
      }
      if (i >= n) fail("unclosedQuote", at, n);
      i++;
      return { text: s, quoted: true, at, end: i };
    }
    while (!ends_item(text[i])) i++;
    return { text: text.slice(at, i), quoted: false, at, end: i };
  };

  const read_items = (): Item[] => {
    const items = [read_item()];
    while (text[i] === ",") {
      i++;
      items.push(read_item());
    }
    return items;
  };

  while (i < n) {
    const c = text[i]!;
    if (is_space(c)) {
      i++;
      continue;
    }
    if (c === "(") {
      out.push({ t: "(", at: i++ });
      continue;
    }
    if (c === ")") {
      out.push({ t: ")", at: i++ });
      continue;
    }
    if (c === "-" && i + 1 < n && !is_space(text[i + 1]) && text[i + 1] !== ")") {
      out.push({ t: "not", at: i, end: i + 1 });
      i++;
      continue;
    }
    const word = /^[A-Za-z]+/.exec(text.slice(i))?.[0] ?? "";
    const after = text[i + word.length];
    const lower = word.toLowerCase();
    if (word && (after === undefined || is_space(after) || after === "(" || after === ")")) {
      if (lower === "and" || lower === "or" || lower === "not") {
        out.push({ t: lower, at: i, end: i + word.length });
        i += word.length;
        continue;
      }
    }
    if (word) {
      const rest = text.slice(i + word.length);
      const op = kOperators.find((o) => rest.startsWith(o));
      if (op) {
        const at = i;
        const info = kFieldByName.get(lower);
        const value_at = i + word.length + op.length;
        // "https://x" and "localhost:8080" are text to look for, not a field named https.
        const looks_like_text =
          op === ":" && (/^\/\//.test(text.slice(value_at)) || /^\d+(\s|$|\))/.test(text.slice(value_at)));
        if (info || !looks_like_text) {
          if (lower === "has" || lower === "no") {
            if (op !== ":") fail("badOperator", i + word.length, value_at, { op, field: word });
            i = value_at;
            const item = read_item();
            if (!item.text) fail("missingValue", value_at, value_at);
            const target = kFieldByName.get(item.text.toLowerCase());
            if (!target) fail("unknownField", item.at, item.end, { field: item.text });
            out.push({
              t: "term",
              at,
              end: i,
              field: { info: target, at: item.at, end: item.end },
              op: lower === "has" ? "isNotEmpty" : "isEmpty",
              opAt: at,
              items: [],
            });
            continue;
          }
          if (!info) fail("unknownField", at, i + word.length, { field: word });
          i = value_at;
          const items = read_items();
          out.push({
            t: "term",
            at,
            end: i,
            field: { info, at, end: at + word.length },
            op,
            opAt: at + word.length,
            items,
          });
          continue;
        }
      }
    }
    const at = i;
    const items = [read_item()];
    out.push({ t: "term", at, end: i, op: ":", opAt: at, items });
  }
  return out;
}

const kSizeUnits: Record<string, number> = {
  "": 1,
  b: 1,
  k: 1024,
  kb: 1024,
  m: 1024 ** 2,
  mb: 1024 ** 2,
  g: 1024 ** 3,
  gb: 1024 ** 3,
};
const kDurationUnits: Record<string, number> = { "": 1, ms: 1, s: 1000, m: 60_000, min: 60_000 };

function number_of(item: Item, field: FieldInfo): number {
  const m = /^(-?\d+(?:\.\d+)?(?:e[+-]?\d+)?)([a-z]*)$/i.exec(item.text.trim());
  const units = field.unit === "size" ? kSizeUnits : field.unit === "duration" ? kDurationUnits : { "": 1 };
  const scale = m ? units[m[2]!.toLowerCase()] : undefined;
  if (!m || scale === undefined) fail("notANumber", item.at, item.end, { value: item.text });
  return Number(m[1]) * scale;
}

const kTextOps: Record<string, string> = {
  ":": "contains",
  "=": "equals",
  "!=": "notEquals",
  "~": "regex",
  "^=": "startsWith",
  "$=": "endsWith",
};

class Builder {
  private next = 0;
  id(prefix: string): string {
    return `${prefix}${++this.next}`;
  }

  rule(tok: Extract<Token, { t: "term" }>): QueryRule | QueryRuleGroup {
    const info = tok.field?.info ?? kFieldByName.get("url")!;
    const bad_op = (): never =>
      fail("badOperator", tok.opAt, tok.opAt + tok.op.length, { op: tok.op, field: info.name });
    const make = (operator: string, value: FilterValue): QueryRule => ({
      id: this.id("r"),
      field: info.name,
      operator,
      value,
      muted: false,
    });
    if (tok.op === "isEmpty" || tok.op === "isNotEmpty") {
      // "no:field" on a field without an empty test still reads, as the negation of "has:".
      return make(tok.op, "");
    }
    const items = tok.items;
    const first = items[0]!;
    if (items.some((it) => !it.quoted && it.text === "")) {
      const gap = items.find((it) => !it.quoted && it.text === "")!;
      fail("missingValue", gap.at, gap.end);
    }
    const list = items.length > 1;
    const range = !list && !first.quoted && first.text.includes("..");
    const range_parts = (): [Item, Item] => {
      const cut = first.text.indexOf("..");
      const a: Item = { text: first.text.slice(0, cut), quoted: false, at: first.at, end: first.at + cut };
      const b: Item = { text: first.text.slice(cut + 2), quoted: false, at: first.at + cut + 2, end: first.end };
      if (!a.text || !b.text) fail("badRange", first.at, first.end, { value: first.text });
      return [a, b];
    };

    switch (info.family) {
      case "text":
      case "body":
      case "headers": {
        const op = kTextOps[tok.op];
        if (!op) bad_op();
        if (list) {
          if (info.family === "headers" || (op !== "contains" && op !== "equals" && op !== "notEquals")) bad_op();
          return make(
            op === "notEquals" ? "notIn" : "in",
            items.map((it) => it.text),
          );
        }
        if (info.family === "headers" && op === "notEquals") bad_op();
        return make(op!, first.text);
      }
      case "enumerated": {
        if (tok.op !== ":" && tok.op !== "=" && tok.op !== "!=") bad_op();
        const neg = tok.op === "!=";
        if (list)
          return make(
            neg ? "notIn" : "in",
            items.map((it) => it.text),
          );
        return make(neg ? "notEquals" : "equals", first.text);
      }
      case "status":
      case "number": {
        if (range) {
          if (tok.op !== ":" && tok.op !== "=") bad_op();
          const [a, b] = range_parts();
          return make("between", [number_of(a, info), number_of(b, info)]);
        }
        const cmp: Record<string, string> = {
          ">": "greaterThan",
          ">=": "greaterThanOrEqual",
          "<": "lessThan",
          "<=": "lessThanOrEqual",
        };
        if (cmp[tok.op]) {
          if (list) bad_op();
          return make(cmp[tok.op]!, number_of(first, info));
        }
        if (tok.op !== ":" && tok.op !== "=" && tok.op !== "!=") bad_op();
        const neg = tok.op === "!=";
        if (info.family === "status") {
          // Status patterns such as 4xx are the engine's own; numbers are checked here.
          const norm = (it: Item) => {
            const s = it.text.trim().toLowerCase();
            if (!/^(\d*xx|\d+)$/.test(s)) fail("notANumber", it.at, it.end, { value: it.text });
            return s;
          };
          if (list) return make(neg ? "notIn" : "in", items.map(norm));
          return make(neg ? "notEquals" : "equals", norm(first));
        }
        if (list) bad_op();
        return make(neg ? "notEquals" : "equals", number_of(first, info));
      }
      case "timestamp": {
        if (range) {
          const [a, b] = range_parts();
          return make("between", [a.text, b.text]);
        }
        const ops: Record<string, string> = {
          ">": "after",
          ">=": "after",
          "<": "before",
          "<=": "before",
          ":": "equals",
          "=": "equals",
        };
        const op = ops[tok.op];
        if (!op || list) bad_op();
        return make(op!, first.text);
      }
      case "flag": {
        if (tok.op !== ":" && tok.op !== "=" && tok.op !== "!=") bad_op();
        if (list) bad_op();
        const v = first.text.trim().toLowerCase();
        if (v !== "true" && v !== "false" && v !== "yes" && v !== "no")
          fail("badFlag", first.at, first.end, { value: first.text });
        return make(tok.op === "!=" ? "notEquals" : "equals", v === "true" || v === "yes");
      }
      case "tools": {
        if (tok.op !== ":" && tok.op !== "=" && tok.op !== "!=") bad_op();
        for (const it of items)
          if (!kToolNames.includes(it.text.trim().toLowerCase()))
            fail("badTool", it.at, it.end, { value: it.text, tools: kToolNames.join(", ") });
        const neg = tok.op === "!=";
        if (list)
          return make(
            neg ? "notIn" : "in",
            items.map((it) => it.text),
          );
        return make(neg ? "notEquals" : "equals", first.text);
      }
    }
  }

  group(combinator: "and" | "or", rules: (QueryRule | QueryRuleGroup)[], not = false): QueryRuleGroup {
    return { id: this.id("g"), combinator, rules, not, muted: false };
  }
}

class Parser {
  private i = 0;
  private readonly b = new Builder();
  constructor(
    private readonly toks: Token[],
    private readonly length: number,
  ) {}

  parse(): QueryRuleGroup | null {
    if (this.toks.length === 0) return null;
    const root = this.or();
    const extra = this.toks[this.i];
    if (extra) fail("unexpectedParen", extra.at, extra.at + 1);
    // The root is always a group, as the engine requires.
    if ("field" in root) return { id: "root", combinator: "and", rules: [root], not: false, muted: false };
    return { ...root, id: "root" };
  }

  private peek() {
    return this.toks[this.i];
  }

  private or(): QueryRule | QueryRuleGroup {
    const parts = [this.and()];
    while (this.peek()?.t === "or") {
      this.i++;
      parts.push(this.and());
    }
    return parts.length === 1 ? parts[0]! : this.b.group("or", parts);
  }

  private and(): QueryRule | QueryRuleGroup {
    const parts = [this.unary()];
    for (;;) {
      const t = this.peek();
      if (!t || t.t === ")" || t.t === "or") break;
      if (t.t === "and") this.i++;
      parts.push(this.unary());
    }
    return parts.length === 1 ? parts[0]! : this.b.group("and", parts);
  }

  private unary(): QueryRule | QueryRuleGroup {
    const t = this.peek();
    if (!t) fail("missingTerm", this.length, this.length);
    if (t.t === "not") {
      this.i++;
      const inner = this.unary();
      // Rules carry no negation of their own: a negated rule is a negated group of one.
      if ("field" in inner) return this.b.group("and", [inner], true);
      return { ...inner, not: !inner.not };
    }
    if (t.t === "(") {
      this.i++;
      if (this.peek()?.t === ")") fail("missingTerm", t.at, this.peek()!.at + 1);
      const inner = this.or();
      if (this.peek()?.t !== ")") fail("unclosedParen", t.at, t.at + 1);
      this.i++;
      return "field" in inner ? this.b.group("and", [inner]) : inner;
    }
    if (t.t === ")") fail("unexpectedParen", t.at, t.at + 1);
    if (t.t !== "term") fail("missingTerm", t.at, t.end);
    this.i++;
    return this.b.rule(t);
  }
}

export function parse_filter(text: string): ParseResult {
  try {
    return { ok: true, query: new Parser(tokenize(text), text.length).parse() };
  } catch (e) {
    if (e instanceof Fault) return { ok: false, error: e.error };
    throw e;
  }
}

// A value as the text form writes it: bare when it reads back as itself, else quoted.
export function quote_value(v: string): string {
  return /^[^\s(),"]+$/.test(v) && !v.includes("..") ? v : `"${v.replace(/(["\\])/g, "\\$1")}"`;
}

// The engine's tree back to text, for saved filters written elsewhere (over MCP, say): the bar
// shows what it can read back; a tree it cannot express exactly gives null.
export function format_filter(q: QueryRuleGroup): string | null {
  const field_text = (name: string) => {
    const f = kFields.find((x) => x.name === name);
    return f ? (f.aliases[0] ?? f.name) : null;
  };
  const val = quote_value;
  const one = (n: QueryRule | QueryRuleGroup, top: boolean): string | null => {
    if ("field" in n) {
      if (n.muted) return null;
      const f = field_text(n.field);
      if (!f) return null;
      const v = n.value;
      const ops: Record<string, string> = {
        contains: ":",
        equals: "=",
        notEquals: "!=",
        regex: "~",
        startsWith: "^=",
        endsWith: "$=",
        greaterThan: ">",
        greaterThanOrEqual: ">=",
        lessThan: "<",
        lessThanOrEqual: "<=",
        after: ">",
        before: "<",
      };
      if (n.operator === "isEmpty") return `no:${f}`;
      if (n.operator === "isNotEmpty") return `has:${f}`;
      if ((n.operator === "in" || n.operator === "notIn") && Array.isArray(v))
        return `${f}${n.operator === "in" ? (n.field === "url" || kFields.find((x) => x.name === n.field)?.family === "text" ? ":" : "=") : "!="}${(v as (string | number)[]).map((x) => val(String(x))).join(",")}`;
      if (n.operator === "between" && Array.isArray(v) && v.length >= 2) return `${f}:${v[0]}..${v[1]}`;
      const op = ops[n.operator];
      if (!op || Array.isArray(v)) return null;
      return `${f}${op}${val(String(v))}`;
    }
    if (n.muted) return null;
    const parts = n.rules.map((r) => one(r, false));
    if (parts.some((p) => p === null) || parts.length === 0) return null;
    const body = parts.join(n.combinator === "or" ? " or " : " ");
    if (n.not) return parts.length === 1 ? `-${body}` : `-(${body})`;
    return top || parts.length === 1 ? body : `(${body})`;
  };
  return one(q, true);
}
