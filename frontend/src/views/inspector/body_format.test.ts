import { describe, expect, it } from "vitest";
import {
  char_index_of_byte,
  choose_view,
  display_lines,
  hex_offset_digits,
  hex_row,
  hex_row_chars,
  hex_row_count,
  hex_layout,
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

describe("narrow hex rows", () => {
  const b = Uint8Array.from(bytes("0123456789abcdefXYZ"));

  it("holds eight or four bytes a row, offsets counting by the row's bytes", () => {
    expect(hex_row_count(b.length, 8)).toBe(3);
    expect(hex_row(b, 1, 4, 8)).toEqual({ offset: "0008", hex: "38 39 61 62 63 64 65 66", ascii: "89abcdef" });
    expect(hex_row(b, 4, 4, 4)).toEqual({ offset: "0010", hex: "58 59 5a", ascii: "XYZ" });
    expect(hex_row_chars(6, 16)).toBe(6 + 1.5 + 48 + 1.5 + 16);
    expect(hex_row_chars(6, 8)).toBe(6 + 1.5 + 23 + 1.5 + 8);
    expect(hex_row_chars(6, 4)).toBe(6 + 1.5 + 11 + 1.5 + 4);
  });

  // With 0.62 of the font a character and 8 px of padding, sixteen bytes and six offset digits
  // take 370.08 px at the 8 px floor, eight 206.4 px; the font fills the room up to 12 px.
  it.each([
    [null, 16, 12],
    [600, 16, 12],
    [440, 16, (440 - 8) / (73 * 0.62)],
    [371, 16, (371 - 8) / (73 * 0.62)],
    [370, 8, 12],
    [243, 8, (243 - 8) / (40 * 0.62)],
    [207, 8, (207 - 8) / (40 * 0.62)],
    [206, 4, 12],
    [120, 4, 8],
    [40, 4, 8],
  ])("draws a view %s px wide with six offset digits %i bytes a row at %f px", (room, width, font) => {
    const got = hex_layout(room, 6);
    expect(got.width).toBe(width);
    expect(got.font).toBeCloseTo(font, 6);
  });

  it("sizes the font by the advance measured for the view's font", () => {
    // 0.6 of the size a character: sixteen bytes still fit at 8 px in 359 px, where 0.62 needs 371.
    expect(hex_layout(359, 6, 0.6)).toEqual({ width: 16, font: (359 - 8) / (73 * 0.6) });
    expect(hex_layout(359, 6).width).toBe(8);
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
