import { describe, expect, it } from "vitest";
import { apply_catalog_update, type ClientEntry } from "./sources";

const entry = (kind: ClientEntry["kind"], value: string, lastSeenAt = "2026-12-18T09:00:00Z"): ClientEntry => ({
  kind,
  value,
  displayName: value,
  runtime: "native",
  lastSeenAt,
});

describe("client catalog updates", () => {
  it("replaces the entry of the same kind and value, and drops the evicted ones", () => {
    const list = [entry("application", "Firefox"), entry("remoteIp", "192.168.1.20"), entry("application", "curl")];
    const next = apply_catalog_update(list, {
      entry: entry("application", "Firefox", "2026-12-18T10:00:00Z"),
      removed: [{ kind: "application", value: "curl" }],
    });
    expect(next.map((e) => [e.kind, e.value, e.lastSeenAt])).toEqual([
      ["remoteIp", "192.168.1.20", "2026-12-18T09:00:00Z"],
      ["application", "Firefox", "2026-12-18T10:00:00Z"],
    ]);
  });

  it("keeps an application and a device that share a value apart", () => {
    const next = apply_catalog_update([entry("remoteIp", "10.0.0.2")], {
      entry: entry("application", "10.0.0.2"),
      removed: [],
    });
    expect(next).toHaveLength(2);
  });
});
