// The view folders depend on each other one way only: a folder that imports another is never
// imported back by it, directly or through others. Tests are left out: they may reach any view.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const kViews = dirname(fileURLToPath(import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.(tsx?|css)$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [path] : [];
  });
}

// A top-level file is a node of its own; anything deeper belongs to its first folder.
function node_of(path: string): string {
  const parts = relative(kViews, path).split(sep);
  return parts.length > 1 ? `${parts[0]}/` : parts[0]!;
}

// Every relative module a source names: imports (side-effect and type-only ones too), re-exports
// and dynamic imports.
function imported(text: string): string[] {
  const out: string[] = [];
  const patterns = [
    /\b(?:import|export)\b[^"';]*?\bfrom\s*["']([^"']+)["']/g,
    /\bimport\s*["']([^"']+)["']/g,
    /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g,
    /@import\s+(?:url\()?["']([^"']+)["']/g,
  ];
  for (const p of patterns) for (const m of text.matchAll(p)) if (m[1]!.startsWith(".")) out.push(m[1]!);
  return out;
}

interface Edge {
  to: string;
  via: string;
}

function folder_graph(files: { path: string; text: string }[]): Map<string, Edge[]> {
  const graph = new Map<string, Edge[]>();
  for (const f of files) {
    const from = node_of(f.path);
    for (const spec of imported(f.text)) {
      const target = resolve(dirname(f.path), spec);
      if (!target.startsWith(kViews + sep)) continue;
      const to = node_of(target);
      if (to === from) continue;
      const edges = graph.get(from) ?? [];
      if (!edges.some((e) => e.to === to)) edges.push({ to, via: `${relative(kViews, f.path)} imports ${spec}` });
      graph.set(from, edges);
    }
  }
  return graph;
}

// Each cycle once, as the imports that make it, found by a depth-first walk from every node.
function cycles(graph: Map<string, Edge[]>): string[][] {
  const found = new Map<string, string[]>();
  const walk = (start: string, at: string, path: Edge[], seen: Set<string>) => {
    for (const e of graph.get(at) ?? []) {
      if (e.to === start) {
        const ring = [...path, e];
        const key = ring
          .map((x) => x.to)
          .sort()
          .join(" ");
        if (!found.has(key))
          found.set(
            key,
            ring.map((x) => x.via),
          );
      } else if (!seen.has(e.to) && e.to > start) {
        seen.add(e.to);
        walk(start, e.to, [...path, e], seen);
        seen.delete(e.to);
      }
    }
  };
  for (const n of graph.keys()) walk(n, n, [], new Set([n]));
  return [...found.values()];
}

describe("the view folders' imports", () => {
  it("find a cycle through several folders and name the imports that make it", () => {
    const file = (path: string, text: string) => ({ path: join(kViews, path), text });
    const graph = folder_graph([
      file("a/A.tsx", 'import { B } from "../b/B";\nimport "./a.css";'),
      file("b/B.tsx", 'export { C } from "../c/C";'),
      file("c/C.tsx", 'const lazy = () => import("../a/A");'),
      file("c/c.css", '@import "../d/d.css";'),
      file("route.ts", 'import type { A } from "./a/A";'),
    ]);
    expect(cycles(graph)).toEqual([["a/A.tsx imports ../b/B", "b/B.tsx imports ../c/C", "c/C.tsx imports ../a/A"]]);
  });

  it("have no cycle between folders", () => {
    const files = sources(kViews).map((path) => ({ path, text: readFileSync(path, "utf8") }));
    expect(cycles(folder_graph(files))).toEqual([]);
  });
});
