import { describe, expect, it } from "vitest";
import {
  char_index_of_byte,
  choose_view,
  display_lines,
  hex_offset_digits,
  hex_row,
  hex_row_count,
  request_cookies,
  response_cookies,
  url_fields,
} from "./body_format";

const bytes = (s: string) => new TextEncoder().encode(s);

describe("how a body is shown", () => {
  it.each([
    ["application/json; charset=utf-8", "{}", { kind: "code", language: "json" }],
    ["application/problem+json", "{}", { kind: "code", language: "json" }],
    ["text/html", "<p>", { kind: "code", language: "html" }],
    ["application/rss+xml", "<a/>", { kind: "code", language: "xml" }],
    ["image/svg+xml", "<svg/>", { kind: "code", language: "xml" }],
    ["text/javascript", "x", { kind: "code", language: "javascript" }],
    ["text/css", "a{}", { kind: "code", language: "css" }],
    ["image/png", "\x89PNG", { kind: "image", mime: "image/png" }],
    // No type: JSON-looking text is JSON, other text is text, bytes that are no text are hex.
    [null, " [1,2]", { kind: "code", language: "json" }],
    [null, "plain words", { kind: "code", language: "text" }],
    ["application/octet-stream", "a\x00b", { kind: "hex" }],
  ])("%s %j", (type, body, view) => {
    expect(choose_view(type, bytes(body))).toEqual(view);
  });

  it("treats bytes that are not UTF-8 as binary, but not a sequence cut at the sampled end", () => {
    expect(choose_view(null, Uint8Array.from([0x61, 0xff, 0x62]))).toEqual({ kind: "hex" });
    const long = new Uint8Array(64 * 1024 + 10).fill(0x61);
    long.set(bytes("é"), 64 * 1024 - 1); // its two bytes straddle the sample's end
    expect(choose_view(null, long)).toEqual({ kind: "code", language: "text" });
  });
});

describe("hex rows", () => {
  it("shows offset, bytes in two groups of eight and printable ASCII, the last row padded", () => {
    const b = Uint8Array.from([...bytes("Hello, world!\n"), 0, 0x7f, 0xff, 0x41]);
    expect(hex_row_count(b.length)).toBe(2);
    expect(hex_row(b, 0)).toEqual({
      offset: "00000000",
      hex: "48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 0a 00 7f",
      ascii: "Hello, world!...",
    });
    expect(hex_row(b, 1)).toEqual({ offset: "00000010", hex: "ff 41", ascii: ".A" });
    expect(hex_row_count(0)).toBe(0);
    expect(hex_row_count(16)).toBe(1);
  });

  it.each([
    [0, 4],
    [300, 4],
    [0x10000, 4],
    [0x10001, 5],
    [5 * 2 ** 20, 6],
    [2 ** 32 + 1, 9],
  ])("gives the offsets of a %i-byte body %i digits", (length, digits) => {
    expect(hex_offset_digits(length)).toBe(digits);
    const b = new Uint8Array(20);
    expect(hex_row(b, 1, digits).offset).toBe("10".padStart(digits, "0"));
  });
});

describe("fields and lines", () => {
  it("cuts very long lines so no row holds megabytes", () => {
    expect(display_lines("ab\n" + "x".repeat(5), 2)).toEqual(["ab", "xx", "xx", "x"]);
    expect(display_lines("")).toEqual([""]);
  });

  it("reads query fields decoded, without the fragment", () => {
    expect(url_fields("http://h/p?a=1&b=x%20y&a=2#frag")).toEqual([
      ["a", "1"],
      ["b", "x y"],
      ["a", "2"],
    ]);
    expect(url_fields("http://h/p")).toEqual([]);
  });

  it("splits request cookies and keeps Set-Cookie attributes apart", () => {
    expect(
      request_cookies([
        ["Cookie", "a=1; b=x=y"],
        ["cookie", "c"],
      ]),
    ).toEqual([
      ["a", "1"],
      ["b", "x=y"],
      ["c", ""],
    ]);
    expect(response_cookies([["Set-Cookie", "sid=abc; Path=/; HttpOnly"]])).toEqual([
      { name: "sid", value: "abc", attributes: "Path=/; HttpOnly" },
    ]);
  });

  it("turns the engine's byte offset into a character index", () => {
    expect(char_index_of_byte(".é | x", 4)).toBe(3);
    expect(char_index_of_byte("ab", 99)).toBe(2);
  });
});
