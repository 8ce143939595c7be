import { describe, expect, it, vi } from "vitest";
import { summary } from "../test/fake_engine";
import { kEngineKeeps, kRecheckMs, TrafficStore, type RequestSummaryIn } from "./traffic";

// A scheduler the test fires by hand: one call per frame.
function manual() {
  let pending: (() => void) | null = null;
  let scheduled = 0;
  return {
    schedule: (f: () => void) => {
      scheduled++;
      pending = f;
    },
    frame: () => {
      const f = pending;
      pending = null;
      f?.();
    },
    get scheduled() {
      return scheduled;
    },
  };
}

const req = (id: number, over: Record<string, unknown> = {}) => summary(id, over) as unknown as RequestSummaryIn;
const resp = (id: number, status: number, at_ms = 50) => ({
  requestId: String(id),
  status,
  headers: [["Content-Type", "application/json"]] as [string, string][],
  timestamp: new Date(Date.UTC(2026, 0, 1, 12, 0, 0, id + at_ms)).toISOString(),
  bodySize: 1234,
  responseTools: [],
});

describe("traffic rows", () => {
  it("applies a burst of events in one frame and publishes once", () => {
    const f = manual();
    const store = new TrafficStore(f.schedule);
    let published = 0;
    store.subscribe(() => published++);
    for (let i = 1; i <= 500; i++) store.push_request(req(i));
    expect(f.scheduled).toBe(1);
    expect(store.rows).toHaveLength(0);
    f.frame();
    expect(published).toBe(1);
    expect(store.get().count).toBe(500);
  });

  it("merges a response into its row, and keeps it when the row is sent again", () => {
    const f = manual();
    const store = new TrafficStore(f.schedule);
    store.push_request(req(7));
    store.push_response(resp(7, 201));
    // The engine re-sends the row (tools added) from a copy taken before the response.
    store.push_request(req(7, { requestStatus: "pending" }));
    f.frame();
    const row = store.row("7")!;
    expect(row).toMatchObject({ status: 201, contentType: "application/json", responseSize: 1234, duration: 50 });
    expect(store.rows).toHaveLength(1);
  });

  it("holds a response that overtakes its request until the row arrives", () => {
    const f = manual();
    const store = new TrafficStore(f.schedule);
    store.push_response(resp(3, 404));
    f.frame();
    expect(store.rows).toHaveLength(0);
    store.push_request(req(3));
    f.frame();
    expect(store.row("3")?.status).toBe(404);
  });

  it("removes and clears, raising the structure count", () => {
    const f = manual();
    const store = new TrafficStore(f.schedule);
    for (let i = 1; i <= 5; i++) store.push_request(req(i));
    f.frame();
    const s0 = store.get().structure;
    store.push_removed(["2", "4", "99"]);
    f.frame();
    expect(store.rows.map((r) => r.id)).toEqual(["1", "3", "5"]);
    expect(store.position("5")).toBe(2);
    expect(store.get().structure).toBe(s0 + 1);
    store.push_cleared();
    store.push_request(req(6));
    f.frame();
    expect(store.rows.map((r) => r.id)).toEqual(["6"]);
  });

  it("shows the engine's unordered snapshot, and rows heard meanwhile, in capture order", () => {
    const f = manual();
    const store = new TrafficStore(f.schedule);
    store.push_request(req(5));
    f.frame();
    store.seed_first([req(3), req(1), req(5), req(2)]);
    f.frame();
    expect(store.rows.map((r) => r.id)).toEqual(["1", "2", "3", "5"]);
    expect(store.position("3")).toBe(2);
    store.push_request(req(6));
    f.frame();
    expect(store.rows.map((r) => r.id)).toEqual(["1", "2", "3", "5", "6"]);
  });

  it("puts a row heard after a newer one in its place, raising the structure count", () => {
    const f = manual();
    const store = new TrafficStore(f.schedule);
    for (const id of [1, 2, 4, 3]) store.push_request(req(id));
    f.frame();
    expect(store.rows.map((r) => r.id)).toEqual(["1", "2", "3", "4"]);
    expect(store.position("4")).toBe(3);
    const structure = store.get().structure;
    store.push_request(req(6));
    f.frame();
    expect(store.get().structure).toBe(structure);
    store.push_request(req(5));
    store.push_response(resp(5, 201));
    f.frame();
    expect(store.rows.map((r) => r.id)).toEqual(["1", "2", "3", "4", "5", "6"]);
    expect(store.get().structure).toBe(structure + 1);
    expect(store.row("5")?.status).toBe(201);
    expect(store.position("6")).toBe(5);
  });

  it("puts the engine's snapshot before events that arrived while it was fetched", () => {
    const f = manual();
    const store = new TrafficStore(f.schedule);
    // Heard while get_requests was on its way: a newer state of row 1 and its removal of row 2.
    store.push_response(resp(1, 500));
    store.push_removed(["2"]);
    store.seed_first([req(1), req(2)]);
    f.frame();
    expect(store.rows.map((r) => r.id)).toEqual(["1"]);
    expect(store.row("1")?.status).toBe(500);
  });

  it("holds 100,000 rows and appends without copying them", () => {
    const f = manual();
    const store = new TrafficStore(f.schedule);
    const many: RequestSummaryIn[] = [];
    for (let i = 1; i <= 100_000; i++) many.push(req(i));
    store.seed_first(many);
    f.frame();
    const rows = store.rows;
    for (let i = 100_001; i <= 101_000; i++) store.push_request(req(i));
    for (let i = 100_001; i <= 101_000; i++) store.push_response(resp(i, 200));
    f.frame();
    expect(store.rows).toBe(rows);
    expect(store.get().count).toBe(101_000);
    expect(store.row("100500")?.status).toBe(200);
    expect(store.position("100500")).toBe(100_499);
  });
});

// The engine drops its oldest exchanges past its limit without an event; the page learns it by
// asking which ids the engine holds.
describe("rows the engine no longer holds", () => {
  // An engine holding the newest `keep` of the ids it was given, answering when released.
  function engine(keep: number) {
    let newest = 0;
    const asks: ((ids: Set<string>) => void)[] = [];
    return {
      record: (upto: number) => (newest = upto),
      held: () => new Promise<Set<string>>((r) => asks.push(r)),
      answer: () => {
        const ids = new Set<string>();
        for (let i = Math.max(1, newest - keep + 1); i <= newest; i++) ids.add(String(i));
        asks.shift()!(ids);
      },
      get asked() {
        return asks.length;
      },
    };
  }
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };

  it("are dropped once the list passes the engine's limit, and rows heard meanwhile stay", async () => {
    vi.useFakeTimers();
    try {
      const f = manual();
      const store = new TrafficStore(f.schedule);
      const e = engine(9_900);
      let clock = 0;
      store.follow_trimming(e.held, () => clock);
      for (let i = 1; i <= kEngineKeeps; i++) store.push_request(req(i));
      f.frame();
      // At the limit the engine may hold them all: nothing is asked.
      expect(e.asked).toBe(0);
      for (let i = kEngineKeeps + 1; i <= 10_100; i++) store.push_request(req(i));
      e.record(10_100);
      f.frame();
      expect(e.asked).toBe(1);
      // Rows heard while the answer travels are newer than what was asked about.
      store.push_request(req(10_101));
      e.answer();
      await settle();
      f.frame();
      expect(store.rows).toHaveLength(9_901);
      expect(store.rows[0]!.id).toBe("201");
      expect(store.row("10101")).toBeDefined();

      // Past the limit again, the next question waits out the pause, then comes without new rows.
      for (let i = 10_102; i <= 10_300; i++) store.push_request(req(i));
      e.record(10_300);
      f.frame();
      expect(e.asked).toBe(0);
      clock += kRecheckMs;
      vi.advanceTimersByTime(kRecheckMs);
      expect(e.asked).toBe(1);
      e.answer();
      await settle();
      f.frame();
      expect(store.rows).toHaveLength(9_900);
      expect(store.rows[0]!.id).toBe("401");
    } finally {
      vi.useRealTimers();
    }
  });

  it("are dropped when the list holds no more than the limit, the engine having trimmed ahead of it", async () => {
    vi.useFakeTimers();
    try {
      const f = manual();
      const store = new TrafficStore(f.schedule);
      const e = engine(9_900);
      let clock = 0;
      store.follow_trimming(e.held, () => clock);
      for (let i = 1; i <= 10_100; i++) store.push_request(req(i));
      f.frame();
      expect(e.asked).toBe(1);
      // The engine answers from further on than the list has heard.
      e.record(10_300);
      e.answer();
      await settle();
      f.frame();
      expect(store.rows).toHaveLength(9_700);
      // Once the list has heard them, and 100 more, it holds the limit, 100 of them trimmed meanwhile.
      for (let i = 10_101; i <= 10_400; i++) store.push_request(req(i));
      e.record(10_400);
      f.frame();
      expect(store.rows).toHaveLength(kEngineKeeps);
      clock += kRecheckMs;
      vi.advanceTimersByTime(kRecheckMs);
      expect(e.asked).toBe(1);
      e.answer();
      await settle();
      f.frame();
      expect(store.rows).toHaveLength(9_900);
      expect(store.rows[0]!.id).toBe("501");
    } finally {
      vi.useRealTimers();
    }
  });

  it("count the rows held per host down as the engine trims, and up as rows come", async () => {
    const f = manual();
    const store = new TrafficStore(f.schedule);
    const e = engine(9_900);
    store.follow_trimming(e.held, () => 0);
    let published = 0;
    store.hosts.subscribe(() => published++);
    const host = (i: number) => (i <= 150 ? "old.test" : i % 2 ? "a.test" : "b.test");
    for (let i = 1; i <= 10_100; i++) store.push_request(req(i, { host: host(i) }));
    e.record(10_100);
    f.frame();
    expect(published).toBe(1);
    expect(Object.fromEntries(store.hosts.get())).toEqual({ "old.test": 150, "a.test": 4_975, "b.test": 4_975 });
    // Trimmed: rows 1 to 200 go, so every old one and 25 of each other host's.
    e.answer();
    await settle();
    f.frame();
    expect(Object.fromEntries(store.hosts.get())).toEqual({ "a.test": 4_950, "b.test": 4_950 });

    // A row sent again under another host moves its count; a removal and a response change nothing
    // else, and a batch that leaves every count as it was publishes none.
    store.push_request(req(10_100, { host: "a.test" }));
    store.push_removed(["10099"]);
    f.frame();
    expect(Object.fromEntries(store.hosts.get())).toEqual({ "a.test": 4_950, "b.test": 4_949 });
    const before = published;
    store.push_response(resp(10_098, 200));
    f.frame();
    expect(published).toBe(before);
    store.push_cleared();
    f.frame();
    expect(store.hosts.get().size).toBe(0);
  });

  it("keeps the rows after a clear when the answer was asked for before it", async () => {
    const f = manual();
    const store = new TrafficStore(f.schedule);
    const e = engine(9_900);
    store.follow_trimming(e.held, () => 0);
    for (let i = 1; i <= 10_100; i++) store.push_request(req(i));
    e.record(10_100);
    f.frame();
    expect(e.asked).toBe(1);
    // The engine numbers from 1 again after a clear.
    store.push_cleared();
    store.push_request(req(1));
    f.frame();
    e.answer();
    await settle();
    f.frame();
    expect(store.rows.map((r) => r.id)).toEqual(["1"]);
  });
});
