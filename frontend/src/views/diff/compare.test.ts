import { describe, expect, it } from "vitest";
import { compare_headers, compare_lines, kAlignLinesMax } from "./compare";

describe("comparing two exchanges", () => {
  it("marks headers by name, case-insensitively, repeated ones in order", () => {
    const rows = compare_headers(
      [
        ["Host", "a"],
        ["X-Id", "1"],
        ["Set-Cookie", "x=1"],
        ["Set-Cookie", "y=2"],
        ["Gone", "g"],
      ],
      [
        ["host", "a"],
        ["x-id", "2"],
        ["set-cookie", "x=1"],
        ["New", "n"],
      ],
    );
    expect(rows.map((r) => [r.name, r.mark])).toEqual([
      ["Host", "same"],
      ["X-Id", "changed"],
      ["Set-Cookie", "same"],
      ["Set-Cookie", "removed"],
      ["Gone", "removed"],
      ["New", "added"],
    ]);
  });

  it.each([
    ["a change in the middle", "a\nb\nc", "a\nB\nc", ["same", "changed", "same"]],
    ["an inserted line", "a\nc", "a\nb\nc", ["same", "added", "same"]],
    ["a removed line", "a\nb\nc", "a\nc", ["same", "removed", "same"]],
    ["equal bodies", "x\ny", "x\ny", ["same", "same"]],
    ["one side empty", "", "a", ["changed"]],
  ])("aligns lines: %s", (_name, left, right, marks) => {
    expect(compare_lines(left, right).map((r) => r.mark)).toEqual(marks);
  });

  it("keeps lines in order on both sides around moved runs", () => {
    const rows = compare_lines("1\n2\n3\n4\n5", "1\n3\n2\n4\n6\n5");
    expect(rows.filter((r) => r.left !== null).map((r) => r.left)).toEqual(["1", "2", "3", "4", "5"]);
    expect(rows.filter((r) => r.right !== null).map((r) => r.right)).toEqual(["1", "3", "2", "4", "6", "5"]);
  });

  it("compares very long bodies line by line without aligning them", () => {
    const n = kAlignLinesMax + 10;
    const left = Array.from({ length: n }, (_, i) => `l${i}`).join("\n");
    const right = Array.from({ length: n }, (_, i) => (i === 5 ? "changed" : `l${i}`)).join("\n") + "\nextra";
    const rows = compare_lines(`start\n${left}`, `begin\n${right}`);
    expect(rows).toHaveLength(n + 2);
    expect(rows.filter((r) => r.mark !== "same").map((r) => r.mark)).toEqual(["changed", "changed", "added"]);
  });
});
