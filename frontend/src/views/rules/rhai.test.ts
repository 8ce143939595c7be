import { StringStream } from "@codemirror/language";
import { describe, expect, it } from "vitest";
import { rhai_parser } from "./rhai";

// The tokens of a text, line by line, as [text, style] with spaces left out.
function tokens(text: string): [string, string | null][] {
  const state = rhai_parser.startState!(2);
  const out: [string, string | null][] = [];
  for (const line of text.split("\n")) {
    const stream = new StringStream(line, 4, 2);
    while (!stream.eol()) {
      const style = rhai_parser.token(stream, state);
      const t = stream.current();
      if (t.trim()) out.push([t, style]);
      stream.start = stream.pos;
    }
  }
  return out;
}

describe("the scripting language's colouring", () => {
  it.each([
    [
      "keywords, names and calls",
      "let x = f(1);",
      [
        ["let", "keyword"],
        ["x", "variableName"],
        ["=", "operator"],
        ["f", "variableName.function"],
        ["(", null],
        ["1", "number"],
        [")", null],
        [";", null],
      ],
    ],
    [
      "a string with an escaped quote stays one token",
      String.raw`"a\"b" + 'c'`,
      [
        [String.raw`"a\"b"`, "string"],
        ["+", "operator"],
        ["'c'", "string"],
      ],
    ],
    [
      "a template string across lines",
      "`one\ntwo` x",
      [
        ["`one", "string"],
        ["two`", "string"],
        ["x", "variableName"],
      ],
    ],
    [
      "a block comment across lines",
      "/* a\nb */ fn",
      [
        ["/*", "comment"],
        [" a", "comment"],
        ["b */", "comment"],
        ["fn", "keyword"],
      ],
    ],
    [
      "a line comment ends the line",
      'x // y "z',
      [
        ["x", "variableName"],
        ['// y "z', "comment"],
      ],
    ],
    [
      "numbers in their forms",
      "0xff 1_000 2.5e3 true print",
      [
        ["0xff", "number"],
        ["1_000", "number"],
        ["2.5e3", "number"],
        ["true", "atom"],
        ["print", "variableName.standard"],
      ],
    ],
  ] as const)("%s", (_name, text, expected) => {
    expect(tokens(text)).toEqual(expected);
  });
});
