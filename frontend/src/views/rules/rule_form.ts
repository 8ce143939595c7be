// What the rule forms share: the methods offered, tags as "name=value" lines, a new rule's
// fields, and a captured exchange turned into a rule's URL pattern.
import type { T } from "../../i18n";
import type { BaseRule } from "../../stores/rules";
import type { Row } from "../../stores/traffic";

export type FieldFaults = Partial<Record<string, string>>;

export const kMethods = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "CONNECT", "TRACE"] as const;

export function tags_text(tags: Record<string, string> | undefined): string {
  return Object.entries(tags ?? {})
    .map(([k, v]) => `${k}=${v}`)
    .join("\n");
}

// The tags of the text, or the 1-based number of the first line that is not "name=value".
export function parse_tags(text: string): Record<string, string> | number {
  const tags: Record<string, string> = {};
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!.trim();
    if (line === "") continue;
    const eq = line.indexOf("=");
    if (eq <= 0) return i + 1;
    tags[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return tags;
}

// A pattern that matches the exchange's URL and nothing else: the glob has no escape character,
// so "*", "?" and "[" are written as one-member sets. The fragment never reaches the proxy.
export function pattern_of_url(url: string): string {
  const hash = url.indexOf("#");
  const bare = hash < 0 ? url : url.slice(0, hash);
  return bare.replace(/[*?[]/g, (c) => `[${c}]`);
}

// The fields every tool's new rule starts with, made now; the tool adds its own.
export function new_rule(id: string, name: string, urlPattern = ""): Required<Omit<BaseRule, "externalKey">> {
  const now = new Date().toISOString();
  return {
    id,
    name,
    enabled: true,
    urlPattern,
    method: null,
    priority: null,
    tags: {},
    createdAt: now,
    updatedAt: now,
  };
}

// A tool's new rule for one captured exchange: that URL alone, by that method.
export function rule_of_exchange<R extends BaseRule>(blank: (t: T) => R, row: Row, t: T): R {
  return { ...blank(t), name: name_of_url(row.url), urlPattern: pattern_of_url(row.url), method: row.method };
}

export function name_of_url(url: string): string {
  try {
    const u = new URL(url);
    return `${u.host}${u.pathname}`;
  } catch {
    return url;
  }
}

// The field an engine refusal is about, read from the start of its text; null for the rest,
// which show above the form.
const kErrorFields: [RegExp, string][] = [
  [/^Invalid glob pattern/, "urlPattern"],
  [/^Map Local local file path/, "localPath"],
  [/^Map Local remote URL/, "remoteUrl"],
  [/^Map Local status code/, "statusCode"],
  [/^Map Local response header/, "responseHeaders"],
  [/^Map Local match condition|^JSON path/, "match"],
  [/external key/i, "externalKey"],
  [/hold/i, "holdMs"],
  [/\bip\b|address/i, "client"],
];

export function field_of_error(message: string): string | null {
  for (const [re, field] of kErrorFields) if (re.test(message)) return field;
  return null;
}
