// Colouring of the scripting language: keywords, strings (with escapes and back-tick templates),
// numbers, comments, and the names a hook is given.
import { StreamLanguage, type StreamParser, type StringStream } from "@codemirror/language";

const kKeywords = new Set([
  "let",
  "const",
  "fn",
  "if",
  "else",
  "switch",
  "while",
  "loop",
  "do",
  "until",
  "for",
  "in",
  "break",
  "continue",
  "return",
  "throw",
  "try",
  "catch",
  "import",
  "export",
  "as",
  "private",
  "global",
  "is",
]);
const kAtoms = new Set(["true", "false", "this"]);
const kBuiltins = new Set(["print", "debug", "type_of", "is_def_fn", "is_def_var", "Fn", "call", "curry", "eval"]);

export interface State {
  // Inside a block comment, or a back-tick string that spans lines.
  in: "code" | "comment" | "template";
}

function string_until(stream: StringStream, quote: string): boolean {
  let escaped = false;
  for (let c = stream.next(); c != null; c = stream.next()) {
    if (c === quote && !escaped) return true;
    escaped = !escaped && c === "\\";
  }
  return false;
}

export const rhai_parser: StreamParser<State> = {
  name: "rhai",
  startState: () => ({ in: "code" }),
  token(stream, state) {
    if (state.in === "comment") {
      if (stream.skipTo("*/")) {
        stream.match("*/");
        state.in = "code";
      } else stream.skipToEnd();
      return "comment";
    }
    if (state.in === "template") {
      if (string_until(stream, "`")) state.in = "code";
      return "string";
    }
    if (stream.eatSpace()) return null;
    if (stream.match("//")) {
      stream.skipToEnd();
      return "comment";
    }
    if (stream.match("/*")) {
      state.in = "comment";
      return "comment";
    }
    const c = stream.peek()!;
    if (c === '"' || c === "'") {
      stream.next();
      string_until(stream, c);
      return "string";
    }
    if (c === "`") {
      stream.next();
      if (!string_until(stream, "`")) state.in = "template";
      return "string";
    }
    if (stream.match(/^(0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+|\d[\d_]*(\.\d[\d_]*)?([eE][+-]?\d+)?)/)) return "number";
    if (stream.match(/^[A-Za-z_][A-Za-z0-9_]*/)) {
      const word = stream.current();
      if (kKeywords.has(word)) return "keyword";
      if (kAtoms.has(word)) return "atom";
      if (kBuiltins.has(word)) return "variableName.standard";
      return stream.match(/^\s*\(/, false) ? "variableName.function" : "variableName";
    }
    stream.next();
    return /[+\-*/%=<>!&|^~?:.]/.test(c) ? "operator" : null;
  },
  languageData: { commentTokens: { line: "//", block: { open: "/*", close: "*/" } } },
};

export const rhai = StreamLanguage.define(rhai_parser);
