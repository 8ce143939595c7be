import { afterEach, describe, expect, it } from "vitest";
import { set_shell_client } from "../client/transport";
import { FakeEngine } from "../test/fake_engine";
import { breakpoint_rules } from "./breakpoints";
import { block_list, in_rule_order, map_local, network_conditioning, type BaseRule, type RuleTool } from "./rules";
import { script_rules } from "./scripts";

afterEach(() => set_shell_client(undefined));

const rule = (id: string, priority: number | null, createdAt: string): BaseRule => ({
  id,
  name: id,
  enabled: true,
  urlPattern: "*",
  priority,
  createdAt,
  updatedAt: createdAt,
});

describe("the rule list's order", () => {
  it("is the engine's: priority first, none as 0, then the older, then the id by bytes", () => {
    const list = [
      rule("low", -1, "2026-01-01T00:00:00Z"),
      rule("none-new", null, "2026-03-01T00:00:00Z"),
      rule("high", 5, "2026-05-01T00:00:00Z"),
      rule("zero-old", 0, "2026-02-01T00:00:00Z"),
      rule("ab", null, "2026-03-01T00:00:00Z"),
      rule("a", null, "2026-03-01T00:00:00Z"),
      rule("B", null, "2026-03-01T00:00:00Z"),
    ];
    expect(in_rule_order(list).map((r) => r.id)).toEqual(["high", "zero-old", "B", "a", "ab", "none-new", "low"]);
  });
});

describe("a rule tool's store", () => {
  it("follows the engine's event, sends a copy made now, and keeps a refusal in its words", async () => {
    const engine = new FakeEngine({
      get_block_rules: () => [],
      add_block_rule: (a) => {
        if ((a.rule as { externalKey?: string | null }).externalKey)
          throw { type: "invalidInput", message: "External key 'k' is already used" };
        return null;
      },
      update_block_rule: () => {
        throw { type: "invalidInput", message: "Block hold must be between 1 and 300000 ms" };
      },
    });
    set_shell_client(engine);
    const off = await block_list.connect();
    const stored = { ...rule("r1", 2, "2026-01-01T00:00:00Z"), externalKey: "k" };
    engine.emit("tools:block-rules-updated", [rule("r0", null, "2026-01-01T00:00:00Z"), stored]);
    expect(block_list.store.get().list.map((r) => r.id)).toEqual(["r1", "r0"]);

    // A copy is a new rule: a fresh id and no external key, which must stay unique.
    expect(await block_list.duplicate(stored)).toBe(true);
    const sent = engine.called("add_block_rule")[0]!.args.rule as Record<string, unknown>;
    expect(sent).toMatchObject({ name: "r1 copy", externalKey: null, priority: 2 });
    expect(sent.id).not.toBe("r1");
    // Made now: the engine would read a record without times as made at the Unix epoch.
    expect(Date.parse(sent.createdAt as string)).toBeGreaterThan(Date.parse("2026-01-01T00:00:00Z"));

    expect(await block_list.update(stored)).toBe(false);
    // A changed rule keeps when it was made.
    const updated = engine.called("update_block_rule")[0]!.args.rule as Record<string, unknown>;
    expect(updated.createdAt).toBe("2026-01-01T00:00:00Z");
    expect(Date.parse(updated.updatedAt as string)).toBeGreaterThan(Date.parse("2026-01-01T00:00:00Z"));
    expect(block_list.store.get().error).toContain("Block hold must be between 1 and 300000 ms");
    expect(await block_list.remove("missing")).toBe(false);
    off();
  });

  it("has the engine copy a Map Local rule, whose payload file the copy must not share", async () => {
    const engine = new FakeEngine({
      duplicate_map_local_rule: (a) => {
        if (a.id === "gone") throw { type: "notFound", message: "Map Local rule not found: gone" };
        return { ...rule("copy", null, "2026-01-01T00:00:00Z"), localPath: "/data/tools/mocks/map-local-copy.json" };
      },
    });
    set_shell_client(engine);
    expect(
      await map_local.duplicate({
        ...rule("r1", null, "2026-01-01T00:00:00Z"),
        localPath: "/home/u/orders.json",
      } as never),
    ).toBe(true);
    expect(engine.called("duplicate_map_local_rule").map((c) => c.args)).toEqual([{ id: "r1" }]);
    expect(engine.called("add_map_local_rule")).toEqual([]);
    expect(await map_local.duplicate(rule("gone", null, "2026-01-01T00:00:00Z") as never)).toBe(false);
    expect(map_local.store.get().error).toContain("Map Local rule not found: gone");
  });
});

describe("each rule tool", () => {
  // The engine's names for each kind: its list event, then get, add, update, remove and its switch.
  const cases: [RuleTool<BaseRule>, string, string[]][] = [
    [
      map_local as never,
      "tools:map-local-updated",
      [
        "get_map_local_rules",
        "add_map_local_rule",
        "update_map_local_rule",
        "remove_map_local_rule",
        "set_map_local_enabled",
      ],
    ],
    [
      block_list as never,
      "tools:block-rules-updated",
      ["get_block_rules", "add_block_rule", "update_block_rule", "remove_block_rule", "set_block_list_enabled"],
    ],
    [
      network_conditioning as never,
      "tools:throttle-rules-updated",
      [
        "get_throttle_rules",
        "add_throttle_rule",
        "update_throttle_rule",
        "remove_throttle_rule",
        "set_network_conditioning_enabled",
      ],
    ],
    [
      breakpoint_rules as never,
      "tools:breakpoints-updated",
      ["get_breakpoints", "add_breakpoint", "update_breakpoint", "remove_breakpoint", "set_breakpoints_enabled"],
    ],
    [
      script_rules as never,
      "tools:script-rules-updated",
      ["get_script_rules", "add_script_rule", "update_script_rule", "remove_script_rule", "set_scripting_enabled"],
    ],
  ];
  it.each(cases)("%#: follows its own event and sends its own commands", async (tool, event, commands) => {
    const [get, ...changes] = commands;
    const engine = new FakeEngine({ [get!]: () => [], ...Object.fromEntries(changes.map((c) => [c, () => null])) });
    set_shell_client(engine);
    const off = await tool.connect();
    engine.emit(event, [rule("r1", null, "2026-01-01T00:00:00Z")]);
    expect(tool.store.get().list.map((r) => r.id)).toEqual(["r1"]);
    const r = rule("r1", null, "2026-01-01T00:00:00Z");
    expect([await tool.add(r), await tool.update(r), await tool.remove("r1"), await tool.set_enabled(false)]).toEqual([
      true,
      true,
      true,
      true,
    ]);
    expect(engine.calls.map((c) => c.cmd)).toEqual(commands);
    off();
  });
});
