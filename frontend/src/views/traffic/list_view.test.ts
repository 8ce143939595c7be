import { describe, expect, it } from "vitest";
import { summary } from "../../test/fake_engine";
import { select_range, select_one, selection } from "../../stores/selection";
import { TrafficStore, type RequestSummaryIn } from "../../stores/traffic";
import { kRebuildMs, ListViewCache } from "./list_view";

const req = (id: number, over: Record<string, unknown> = {}) => summary(id, over) as unknown as RequestSummaryIn;

function setup() {
  const store = new TrafficStore((f) => f());
  let now = 0;
  const cache = new ListViewCache(store, () => now);
  return { store, cache, tick: (ms: number) => (now += ms) };
}

const ids = (v: { length: number; id_at(i: number): string }) => Array.from({ length: v.length }, (_, i) => v.id_at(i));

describe("list view", () => {
  it("sorts by a column, ties in arrival order, absent values first", () => {
    const { store, cache } = setup();
    store.seed_first([req(1, { status: 404 }), req(2, { status: 200 }), req(3), req(4, { status: 200 })]);
    expect(ids(cache.get(null, { key: "status", dir: "asc" }))).toEqual(["3", "2", "4", "1"]);
    expect(ids(cache.get(null, { key: "status", dir: "desc" }))).toEqual(["1", "4", "2", "3"]);
  });

  it("narrows to the matches and finds positions in the shown order", () => {
    const { store, cache } = setup();
    store.seed_first([1, 2, 3, 4, 5].map((i) => req(i)));
    const v = cache.get(new Set(["2", "4", "5"]), { key: "time", dir: "desc" });
    expect(ids(v)).toEqual(["5", "4", "2"]);
    expect(v.index_of("2")).toBe(2);
    expect(v.index_of("3")).toBe(-1);
  });

  it("shows appended rows at once in arrival order, and in a sorted order after the rebuild interval", () => {
    const { store, cache, tick } = setup();
    store.seed_first([req(1)]);
    const sort = { key: "host" as const, dir: "asc" as const };
    expect(cache.get(null, { key: "time", dir: "asc" }).length).toBe(1);
    store.push_request(req(2));
    expect(cache.get(null, { key: "time", dir: "asc" }).length).toBe(2);

    expect(cache.get(null, sort).length).toBe(2);
    store.push_request(req(3));
    expect(cache.get(null, sort).length).toBe(2);
    expect(cache.stale()).toBe(true);
    tick(kRebuildMs);
    expect(cache.get(null, sort).length).toBe(3);
    expect(cache.stale()).toBe(false);
  });

  it("selects a range in the shown order, from the anchor to the clicked row", () => {
    const { store, cache } = setup();
    store.seed_first([1, 2, 3, 4, 5].map((i) => req(i, { status: 600 - i })));
    const v = cache.get(null, { key: "status", dir: "asc" }); // 5 4 3 2 1
    select_one("4");
    select_range(v, "2");
    expect([...selection.get().selected].sort()).toEqual(["2", "3", "4"]);
    expect(selection.get()).toMatchObject({ anchor: "4", cursor: "2" });
  });
});
