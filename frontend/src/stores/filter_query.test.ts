import { describe, expect, it } from "vitest";
import { format_filter, parse_filter, type QueryRule, type QueryRuleGroup } from "./filter_query";

// The rules of a parsed text, without ids, for compact expectations.
function shape(n: QueryRule | QueryRuleGroup): unknown {
  if ("field" in n) return [n.field, n.operator, n.value];
  const inner = n.rules.map(shape);
  return n.not ? { not: inner, combinator: n.combinator } : n.combinator === "or" ? { or: inner } : inner;
}

function parsed(text: string) {
  const r = parse_filter(text);
  if (!r.ok) throw new Error(`${text}: ${r.error.code} at ${r.error.start}`);
  return r.query;
}

describe("filter text", () => {
  it.each([
    ["example", [["url", "contains", "example"]]],
    ['"two words"', [["url", "contains", "two words"]]],
    [
      "host:api.test status>=400",
      [
        ["host", "contains", "api.test"],
        ["statusCode", "greaterThanOrEqual", 400],
      ],
    ],
    ["status:4xx", [["statusCode", "equals", "4xx"]]],
    ["status:200,304", [["statusCode", "in", ["200", "304"]]]],
    ["method:get,post", [["method", "in", ["get", "post"]]]],
    ["method!=OPTIONS", [["method", "notEquals", "OPTIONS"]]],
    [
      "size>10kb duration:100ms..2s",
      [
        ["responseSize", "greaterThan", 10240],
        ["duration", "between", [100, 2000]],
      ],
    ],
    ["-host:cdn", { not: [["host", "contains", "cdn"]], combinator: "and" }],
    [
      "host:a or host:b",
      {
        or: [
          ["host", "contains", "a"],
          ["host", "contains", "b"],
        ],
      },
    ],
    [
      "(host:a or host:b) type:json",
      [
        {
          or: [
            ["host", "contains", "a"],
            ["host", "contains", "b"],
          ],
        },
        ["contentType", "contains", "json"],
      ],
    ],
    [
      "not (a b)",
      {
        not: [
          ["url", "contains", "a"],
          ["url", "contains", "b"],
        ],
        combinator: "and",
      },
    ],
    [
      "has:resheader no:status",
      [
        ["responseHeader", "isNotEmpty", ""],
        ["statusCode", "isEmpty", ""],
      ],
    ],
    ["path~^/v[0-9]+/", [["path", "regex", "^/v[0-9]+/"]]],
    [
      "internal:false tool:map-local",
      [
        ["corvaneInternal", "equals", false],
        ["responseTool", "equals", "map-local"],
      ],
    ],
    // A URL or a host with a port is text to look for, not a field.
    [
      "https://example.com/a localhost:8080",
      [
        ["url", "contains", "https://example.com/a"],
        ["url", "contains", "localhost:8080"],
      ],
    ],
    ['host="a \\"b\\""', [["host", "equals", 'a "b"']]],
  ])("%s", (text, expected) => {
    const q = parsed(text)!;
    expect(q.id).toBe("root");
    expect(shape(q)).toEqual(expected);
  });

  it("reads an empty or blank text as no filter", () => {
    expect(parsed("")).toBeNull();
    expect(parsed("   ")).toBeNull();
  });

  it("gives every rule and group its own id", () => {
    const ids: string[] = [];
    const walk = (n: QueryRule | QueryRuleGroup) => {
      ids.push(n.id);
      if (!("field" in n)) n.rules.forEach(walk);
    };
    walk(parsed("(a or b) -c d")!);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it.each([
    ["hots:example", "unknownField", 0, 4],
    ["status:4xx method~GET", "badOperator", 17, 18],
    ["size>lots", "notANumber", 5, 9],
    ['host:"open', "unclosedQuote", 5, 10],
    ["(host:a or b", "unclosedParen", 0, 1],
    ["host:a)", "unexpectedParen", 6, 7],
    ["host:a or", "missingTerm", 9, 10],
    ["host:", "missingValue", 5, 6],
    ["method:get,,post", "missingValue", 11, 12],
    ["internal:maybe", "badFlag", 9, 14],
    ["tool:mapLocal2", "badTool", 5, 14],
    ["size:..5", "badRange", 5, 8],
  ])("%s fails with %s at its place", (text, code, start, end) => {
    const r = parse_filter(text);
    expect(r.ok).toBe(false);
    if (r.ok) return;
    expect(r.error).toMatchObject({ code, start, end });
  });

  it.each([
    "host:api status>=400",
    "method=get,post -path^=/static",
    "(host:a or host:b) size>1024",
    "no:status has:reqbody",
  ])("writes %s back as text that reads the same", (text) => {
    const q = parsed(text)!;
    const again = format_filter(q);
    expect(again).not.toBeNull();
    expect(shape(parsed(again!)!)).toEqual(shape(q));
  });
});
