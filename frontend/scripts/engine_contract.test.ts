// @vitest-environment node
import { describe, expect, it } from "vitest";
import { contract } from "./engine_contract";

// Records in the forms the engine prints: a field-list record, a tagged union, a map, a tuple.
const outputs = {
  Status: {
    type: "object",
    properties: {
      isRunning: { type: "boolean" },
      port: { type: "integer", minimum: 0 },
      note: { type: ["string", "null"] },
    },
    required: ["isRunning", "port"],
  },
  Phase: {
    oneOf: [
      { type: "object", properties: { status: { const: "idle" } }, required: ["status"], additionalProperties: false },
      {
        type: "object",
        properties: { status: { const: "ready" }, installed: { type: "boolean" } },
        required: ["status", "installed"],
        additionalProperties: false,
      },
    ],
  },
  Flags: { type: "object", additionalProperties: { anyOf: [{ type: "boolean" }, { type: "string" }] } },
  Node: {
    type: "object",
    properties: {
      pair: { type: "array", prefixItems: [{ type: "number" }, { type: "string" }], minItems: 2, maxItems: 2 },
      children: { type: "array", items: { $ref: "#/definitions/Node" } },
    },
    required: ["children"],
  },
};
const c = contract(
  { outputs },
  {
    get_status: "Status",
    get_phase: "Phase | null",
    get_flags: "Flags",
    get_nodes: "Node[]",
    get_text: "string",
    get_any: "unknown",
  },
  { "x:changed": "Status[]" },
);

describe("the engine's answers against their declared records", () => {
  it.each([
    ["get_status", { isRunning: true, port: 8080 }],
    ["get_status", { isRunning: false, port: 0, note: null }],
    ["get_phase", null],
    ["get_phase", { status: "ready", installed: true }],
    ["get_flags", { a: true, b: "variant" }],
    ["get_nodes", [{ children: [{ pair: [1, "x"], children: [] }] }]],
    ["get_text", "text"],
    ["get_any", { whatever: [1] }],
    ["not_declared", 42],
  ])("%s accepts %j", (command, value) => expect(c.answer(command, value)).toEqual([]));

  it.each([
    ["get_status", { isRunning: true }, "get_status's answer.port: missing"],
    ["get_status", { isRunning: true, port: 1.5 }, "get_status's answer.port: number where integer is declared"],
    ["get_status", { isRunning: true, port: -1 }, "get_status's answer.port: -1 is below 0"],
    [
      "get_status",
      { isRunning: true, port: 1, useHickory: true },
      "get_status's answer.useHickory: not in the declared record",
    ],
    ["get_phase", { status: "ready" }, "get_phase's answer.installed: missing"],
    ["get_phase", { status: "gone" }, 'get_phase\'s answer.status: "gone" where "idle" is declared'],
    ["get_flags", { a: 1 }, "get_flags's answer.a: number where boolean is declared"],
    [
      "get_nodes",
      [{ children: [{ pair: [1], children: [] }] }],
      "get_nodes's answer[0].children[0].pair: 1 items, at least 2 declared",
    ],
    [
      "get_nodes",
      [{ children: [{ pair: ["1", "x"], children: [] }] }],
      "get_nodes's answer[0].children[0].pair[0]: string where number is declared",
    ],
    ["get_text", null, "get_text's answer: null where string is declared"],
  ])("%s refuses %j", (command, value, why) => expect(c.answer(command, value)).toContain(why));

  it("checks an event's payload by its name", () => {
    expect(c.event("x:changed", [{ isRunning: true, port: 1 }])).toEqual([]);
    expect(c.event("x:changed", [{ isRunning: "yes", port: 1 }])).toEqual([
      '"x:changed"[0].isRunning: string where boolean is declared',
    ]);
  });
});
