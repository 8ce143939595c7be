import { describe, expect, it } from "vitest";
import { en, en_tables } from "./en";
import { fr, fr_tables } from "./fr";
import { translate } from "./index";

// The page's text tables are spread into one per language, where a key defined twice silently
// takes the later area's text. Each area owns its namespaces (the part of a key before the
// first dot), so two areas cannot meet on a key.
const kLanguages = { en: en_tables, fr: fr_tables } as const;

describe.each(Object.entries(kLanguages))("the %s tables", (_language, tables) => {
  it("define every key once", () => {
    const where = new Map<string, string[]>();
    for (const [area, table] of Object.entries(tables))
      for (const key of Object.keys(table)) where.set(key, [...(where.get(key) ?? []), area]);
    expect(
      [...where].filter(([, areas]) => areas.length > 1).map(([key, areas]) => `${key}: ${areas.join(", ")}`),
    ).toEqual([]);
  });

  it("give each namespace to one area", () => {
    const owner = new Map<string, Set<string>>();
    for (const [area, table] of Object.entries(tables))
      for (const key of Object.keys(table)) {
        const ns = key.split(".")[0]!;
        owner.set(ns, (owner.get(ns) ?? new Set()).add(area));
      }
    expect(
      [...owner].filter(([, areas]) => areas.size > 1).map(([ns, areas]) => `${ns}: ${[...areas].join(", ")}`),
    ).toEqual([]);
  });
});

it("gives French every English key and no other", () => {
  expect(Object.keys(fr).sort()).toEqual(Object.keys(en).sort());
  for (const area of Object.keys(en_tables) as (keyof typeof en_tables)[])
    expect(Object.keys(fr_tables[area]).sort(), area).toEqual(Object.keys(en_tables[area]).sort());
});

describe("counts", () => {
  it("have a singular for every English text that counts plural things", () => {
    const missing = Object.entries(en)
      .filter(([key, text]) => !key.endsWith(".one") && /\{count\} [a-z]+s\b/i.test(text) && !(`${key}.one` in en))
      .map(([key]) => key);
    expect(missing).toEqual([]);
  });

  it.each([
    ["en", "json.matchCount", 1, "1 result"],
    ["en", "json.matchCount", 2, "2 results"],
    ["en", "status.exchanges", "1", "1 exchange"],
    ["en", "status.exchanges", "1,000", "1,000 exchanges"],
    ["fr", "status.exchanges", "0", "0 échange"],
    ["fr", "status.exchanges", "2", "2 échanges"],
  ] as const)("reads %s %s with %s as “%s”", (language, key, count, text) => {
    expect(translate(language, key, { count })).toBe(text);
  });

  it("name a tool's rules in words that read for one", () => {
    expect(translate("en", "ws.lossRules", { tool: "Breakpoints", count: 1 })).toBe("Breakpoints: 1 rule");
    expect(translate("en", "ws.lossRules", { tool: "Breakpoints", count: 3 })).toBe("Breakpoints: 3 rules");
  });
});
