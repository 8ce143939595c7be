import { describe, expect, it } from "vitest";
import { host_covered, host_without_port, new_id, parse_host_lines, sorted_hosts, type SslHost } from "./certs";

const entry = (host: string, enabled = true, targetType: SslHost["targetType"] = "host", id = host): SslHost => ({
  id,
  host,
  targetType,
  enabled,
  createdAt: "1970-01-01T00:00:00Z",
  updatedAt: "1970-01-01T00:00:00Z",
});

describe("the SSL host list as the page reads it", () => {
  it.each([
    ["api.example.test:443", "api.example.test"],
    ["api.example.test", "api.example.test"],
    ["127.0.0.1:8443", "127.0.0.1"],
    ["[::1]:443", "::1"],
    ["[fe80::1]", "fe80::1"],
    ["fe80::1", "fe80::1"],
  ])("takes the port off %s", (host, want) => expect(host_without_port(host)).toBe(want));

  it.each([
    // host, entries, covered
    ["example.test", [entry("example.test")], true],
    ["Example.TEST.", [entry("example.test")], true],
    ["a.b.example.test", [entry("*.example.test")], true],
    ["example.test", [entry("*.example.test")], true],
    ["badexample.test", [entry("*.example.test")], false],
    ["example.test", [entry("example.test", false)], false],
    ["example.test", [entry("example.test", true, "application")], false],
    ["other.test", [entry("example.test")], false],
  ] as const)("tells whether %s is already decrypted", (host, list, want) =>
    expect(host_covered(list, host)).toBe(want),
  );

  it("sorts hosts before applications, each by name", () => {
    const list = [
      entry("Safari", true, "application"),
      entry("b.test"),
      entry("a.test"),
      entry("curl", true, "application"),
    ];
    expect(sorted_hosts(list).map((e) => e.host)).toEqual(["a.test", "b.test", "curl", "Safari"]);
  });

  it("reads one host a line and makes v4 ids", () => {
    expect(parse_host_lines(" a.test \n\n*.b.test\r\n")).toEqual(["a.test", "*.b.test"]);
    const ids = new Set(Array.from({ length: 50 }, new_id));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
