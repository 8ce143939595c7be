// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { indent_markup, load_mode, save_mode, view_for } from "./body_view";

const bytes = (s: string) => new TextEncoder().encode(s);

describe("body view picker", () => {
  beforeEach(() => localStorage.clear());

  it("keeps the choice per media type, whatever the parameters, and auto forgets it", () => {
    save_mode("application/json; charset=utf-8", "hex");
    expect(load_mode("application/json")).toBe("hex");
    expect(load_mode("text/html")).toBe("auto");
    save_mode("APPLICATION/JSON", "auto");
    expect(load_mode("application/json")).toBe("auto");
    localStorage.setItem("corvane.inspector.bodyView", "{not json");
    expect(load_mode("application/json")).toBe("auto");
  });

  it.each([
    [
      "JSON by type",
      "application/json",
      '{"a":[1,2]}',
      { kind: "pretty", language: "json", text: '{\n  "a": [\n    1,\n    2\n  ]\n}' },
    ],
    ["JSON by its first byte", "text/plain", "[1]", { kind: "pretty", language: "json", text: "[\n  1\n]" }],
    [
      "XML",
      "application/xml",
      "<a><b>x</b><c/></a>",
      { kind: "pretty", language: "xml", text: "<a>\n  <b>x</b>\n  <c/>\n</a>" },
    ],
    ["broken JSON cannot be pretty", "application/json", '{"a":', null],
    ["plain text has no structure", "text/plain", "hello", null],
  ])("pretty: %s", (_, type, text, want) => {
    expect(view_for("pretty", type, bytes(text), text)).toEqual(want);
  });

  it("offers an image only for an image's bytes, and hex and text for any body", () => {
    expect(view_for("image", "image/png", bytes("x"), null)).toEqual({ kind: "image", mime: "image/png" });
    expect(view_for("image", "text/plain", bytes("x"), "x")).toBeNull();
    expect(view_for("hex", "application/json", bytes("{}"), "{}")).toEqual({ kind: "hex" });
    expect(view_for("text", "image/png", bytes("x"), null)).toEqual({ kind: "code", language: "text" });
    expect(view_for("auto", "image/png", bytes("x"), null)).toEqual({ kind: "image", mime: "image/png" });
  });

  it("indents HTML without nesting under void elements", () => {
    expect(indent_markup("<div><br><p>a</p></div>")).toBe("<div>\n  <br>\n  <p>a</p>\n</div>");
  });
});
