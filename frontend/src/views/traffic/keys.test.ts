// The keys' help against the page's own bindings: every accelerator a handler matches, read from
// the sources, is one the help lists, and no handler reads a modifier with a key outside that list.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { kSendKey } from "../../components/keys";
import { kInspectorKeys } from "../inspector/Inspector";
import { kPausedKey } from "../live/LiveEditor";
import { kReplayKeys } from "../replay/ToolbarActions";
import { kRulesKey } from "../rules/RulesPanel";
import { kSessionKeys } from "../sessions/ui";
import { kSettingsKey } from "../settings/core/InMainWindow";
import { kWorkspaceKeys } from "../workspaces/WorkspaceSwitcher";
import { kRowMenuKeys } from "./row_menu";
import { kKeys } from "./Toolbar";
import { kHelpKeys, kKeyHelp } from "./keys";

// The tables the handlers name their accelerators by.
const kTables: Record<string, unknown> = {
  kKeys,
  kReplayKeys,
  kSessionKeys,
  kRulesKey,
  kWorkspaceKeys,
  kPausedKey,
  kSettingsKey,
  kSendKey,
  kInspectorKeys,
  kHelpKeys,
  kRowMenuKeys,
};

// Handlers that read modifiers with a key on purpose, with the accelerator each stands for
// (a shortcut recorder takes any key; the list's select-all is written out in the help).
const kWrittenOut: Record<string, string | null> = {
  "views/settings/core/AppearancePage.tsx": null,
  "views/traffic/traffic_list_keys.ts": "Control+A",
};

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
function sources(dir = root): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

const listed = new Set(kKeyHelp.flatMap((g) => g.keys.flatMap((k) => k.keys)));
const accelerators = (v: unknown): string[] =>
  typeof v === "string"
    ? [v]
    : Array.isArray(v)
      ? v.flatMap(accelerators)
      : Object.values(v as object).flatMap(accelerators);

describe("the keys' help", () => {
  it("lists every accelerator the page's handlers match", () => {
    const bound: [string, string][] = [];
    for (const file of sources()) {
      const name = relative(root, file);
      if (name === "components/keys.ts") continue;
      for (const line of readFileSync(file, "utf8").split("\n")) {
        if (!/key_matches\(|aria-keyshortcuts=/.test(line)) continue;
        for (const [, matched, shortcuts] of line.matchAll(/key_matches\(e, "([^"]+)"\)|aria-keyshortcuts="([^"]+)"/g))
          // aria-keyshortcuts holds several, space-separated.
          for (const a of matched ? [matched] : shortcuts!.split(" ")) bound.push([name, a]);
        for (const [, table, field] of line.matchAll(/\b(k[A-Z]\w*)(?:\.(\w+))?/g)) {
          expect(kTables, `${name} binds keys from ${table}, which this test does not read`).toHaveProperty(table!);
          const value = field ? (kTables[table!] as Record<string, unknown>)[field] : kTables[table!];
          for (const a of accelerators(value)) bound.push([name, a]);
        }
      }
      if (kWrittenOut[name]) bound.push([name, kWrittenOut[name]]);
    }
    // The window's own, the workspaces', the paused exchange's and the forms' send key among them.
    expect(bound.map(([, a]) => a)).toEqual(
      expect.arrayContaining([
        "/",
        "Control+Shift+P",
        "Control+Shift+Y",
        "Control+Shift+B",
        "Control+Enter",
        "Control+,",
      ]),
    );
    expect(bound.filter(([, a]) => !listed.has(a))).toEqual([]);
  });

  it("leaves no handler reading a modifier with a key outside the matched accelerators", () => {
    const raw: string[] = [];
    for (const file of sources()) {
      const name = relative(root, file);
      if (name in kWrittenOut || name === "components/keys.ts" || name === "stores/settings.ts") continue;
      readFileSync(file, "utf8")
        .split("\n")
        .forEach((line, i) => {
          if (/\be\.key\b/.test(line) && /\b(ctrlKey|metaKey)\b/.test(line))
            raw.push(`${name}:${i + 1}: ${line.trim()}`);
        });
    }
    expect(raw).toEqual([]);
  });
});
