import { describe, expect, it } from "vitest";
import { in_rule_order, type BaseRule } from "./rules";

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
