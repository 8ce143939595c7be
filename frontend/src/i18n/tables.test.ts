import { describe, expect, it } from "vitest";
import { en, en_tables } from "./en";
import { fr, fr_tables } from "./fr";

// The page's text tables are spread into one per language, where a key defined twice silently
// takes the later area's text. Each area owns its namespaces (the part of a key before the
// first dot), so two areas cannot meet on a key.
const kLanguages = { en: en_tables, fr: fr_tables } as const;

describe.each(Object.entries(kLanguages))("the %s tables", (_language, tables) => {
  it("define every key once", () => {
    const where = new Map<string, string[]>();
    for (const [area, table] of Object.entries(tables))
      for (const key of Object.keys(table)) where.set(key, [...(where.get(key) ?? []), area]);
    expect([...where].filter(([, areas]) => areas.length > 1).map(([key, areas]) => `${key}: ${areas.join(", ")}`)).toEqual([]);
  });

  it("give each namespace to one area", () => {
    const owner = new Map<string, Set<string>>();
    for (const [area, table] of Object.entries(tables))
      for (const key of Object.keys(table)) {
        const ns = key.split(".")[0]!;
        owner.set(ns, (owner.get(ns) ?? new Set()).add(area));
      }
    expect([...owner].filter(([, areas]) => areas.size > 1).map(([ns, areas]) => `${ns}: ${[...areas].join(", ")}`)).toEqual([]);
  });
});

it("gives French every English key and no other", () => {
  expect(Object.keys(fr).sort()).toEqual(Object.keys(en).sort());
  for (const area of Object.keys(en_tables) as (keyof typeof en_tables)[])
    expect(Object.keys(fr_tables[area]).sort(), area).toEqual(Object.keys(en_tables[area]).sort());
});
