import { describe, expect, it } from "vitest";
import { EngineError } from "../client";
import { JsonToolsStore, visible_nodes, type JsonTreeNode } from "./json_tools";

const leaf = (path: string, kind: JsonTreeNode["kind"] = "number"): JsonTreeNode => ({
  path,
  kind,
  preview: "1",
  childCount: 0,
  children: [],
});

describe("the JSON workbench", () => {
  it("keeps the engine's error record with its position, and words for other refusals", async () => {
    const record = { kind: "invalidQuery", message: "undefined filter `x`", offset: 4 };
    const store = new JsonToolsStore((async () => {
      throw EngineError.from("json_tools_jq", record);
    }) as never);
    await store.run("jq", "{}", ".a | x", { indent: 2, minify: false, sortKeys: false });
    expect(store.get().error).toEqual(record);

    const plain = new JsonToolsStore((async () => {
      throw EngineError.from("json_tools_tree", "missing argument input");
    }) as never);
    await plain.run("tree", "{}", "", { indent: 2, minify: false, sortKeys: false });
    expect(plain.get().error).toEqual({ kind: "engine", message: "missing argument input" });
  });

  it("sends a query with its options and keeps only the newest answer", async () => {
    const sent: unknown[] = [];
    let first = true;
    const store = new JsonToolsStore((async (name: string, args: unknown) => {
      sent.push([name, args]);
      if (first) {
        first = false;
        await new Promise((r) => setTimeout(r, 20));
        return { matches: [{ value: "old" }], truncated: false };
      }
      return { matches: [{ path: "$['a']", value: "1" }], truncated: true };
    }) as never);
    const opts = { indent: 4, minify: false, sortKeys: true };
    const older = store.run("jq", '{"a":1}', ".a", opts);
    await store.run("jsonpath", '{"a":1}', "$.a", opts);
    await older;
    expect(store.get()).toMatchObject({ mode: "jsonpath", matches: [{ path: "$['a']", value: "1" }], truncated: true });
    expect(sent[1]).toEqual(["json_tools_jsonpath", { input: '{"a":1}', expression: "$.a", options: opts }]);
  });

  it("shows only the children of open nodes", () => {
    const root: JsonTreeNode = {
      path: "$",
      kind: "object",
      preview: "{…}",
      childCount: 2,
      children: [
        { path: "$['a']", key: "a", kind: "array", preview: "[…]", childCount: 1, children: [leaf("$['a'][0]")] },
        leaf("$['b']"),
      ],
    };
    const paths = (open: string[]) => visible_nodes(root, new Set(open)).map((r) => `${r.depth}${r.node.path}`);
    expect(paths([])).toEqual(["0$"]);
    expect(paths(["$"])).toEqual(["0$", "1$['a']", "1$['b']"]);
    expect(paths(["$", "$['a']"])).toEqual(["0$", "1$['a']", "2$['a'][0]", "1$['b']"]);
    // A closed parent hides an open child.
    expect(paths(["$['a']"])).toEqual(["0$"]);
  });
});
