// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { parse_route } from "./route";

describe("window routing", () => {
  it.each([
    ["", { kind: "main" }],
    ["?", { kind: "main" }],
    ["?settings=1", { kind: "settings", section: null }],
    ["?settings=0", { kind: "main" }],
    ["?tool=mapLocal&toolWindowId=mapLocal", { kind: "tool", tool: "mapLocal", windowId: "mapLocal" }],
    ["?tool=jsonTools&toolWindowId=json-2", { kind: "tool", tool: "jsonTools", windowId: "json-2" }],
    ["?tool=diff", { kind: "tool", tool: "diff", windowId: "diff" }],
    // Tool names are the shell's, spelled exactly.
    ["?tool=maplocal&toolWindowId=x", { kind: "unknownTool", name: "maplocal" }],
    ["?tool=&settings=1", { kind: "unknownTool", name: "" }],
  ])("%s", (search, route) => {
    expect(parse_route(search)).toEqual(route);
  });
});
