import { describe, expect, it } from "vitest";
import { format_duration, format_size, format_time, short_type } from "./format";

describe("formatting", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [10 * 1024 + 300, "10 KB"],
    [1024 * 1024 - 1, "1 MB"],
    [5.25 * 1024 ** 3, "5.3 GB"],
    [null, ""],
    [-1, ""],
  ])("size %s is %s", (bytes, text) => {
    expect(format_size(bytes)).toBe(text);
  });

  it.each([
    [0, "0 ms"],
    [999.9, "999 ms"],
    [1000, "1 s"],
    [1250, "1.25 s"],
    [12_340, "12.3 s"],
    [61_000, "1:01 min"],
    [3_600_000 + 61_000, "1:01:01 h"],
    [-5, "-5 ms"],
    [null, ""],
  ])("duration %s is %s", (ms, text) => {
    expect(format_duration(ms)).toBe(text);
  });

  it("shows local wall-clock time with milliseconds, and nothing for an unreadable time", () => {
    const t = new Date(2026, 0, 2, 3, 4, 5, 6).getTime();
    expect(format_time(t)).toBe("03:04:05.006");
    expect(format_time(Number.NaN)).toBe("");
  });

  it.each([
    ["application/json; charset=utf-8", "json"],
    ["text/html", "html"],
    ["application/x-www-form-urlencoded", "www-form-urlencoded"],
    ["application/vnd.api+json", "json"],
    ["image/svg+xml", "svg+xml"],
    [null, ""],
  ])("type of %s is %s", (ct, text) => {
    expect(short_type(ct)).toBe(text);
  });
});
