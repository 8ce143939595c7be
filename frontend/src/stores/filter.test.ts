import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { set_shell_client } from "../client/transport";
import { FakeEngine, summary } from "../test/fake_engine";
import { FilterStore, kFilterDebounceMs, kFilterRefreshMs } from "./filter";
import { TrafficStore, type RequestSummaryIn } from "./traffic";

describe("filter store", () => {
  let engine: FakeEngine;
  let traffic: TrafficStore;
  let store: FilterStore;

  beforeEach(() => {
    vi.useFakeTimers();
    engine = new FakeEngine({
      filter_requests: () => ({ matchingIds: ["2"], totalCount: 3, filterTimeMs: 0 }),
      count_filter_matches: (a) => (a.queries as unknown[]).map(() => 1),
    });
    set_shell_client(engine);
    traffic = new TrafficStore((f) => f());
    store = new FilterStore(traffic);
  });
  afterEach(() => {
    set_shell_client(undefined);
    vi.useRealTimers();
  });

  it("keeps a fault's place and asks the engine nothing", async () => {
    store.set_text("status:4xx hots:x");
    await vi.advanceTimersByTimeAsync(kFilterDebounceMs * 2);
    expect(store.get().error).toMatchObject({ code: "unknownField", start: 11, end: 15 });
    expect(engine.calls).toHaveLength(0);
  });

  it("asks once after typing settles, and narrows to the engine's ids", async () => {
    for (const text of ["h", "ho", "hos", "host:b"]) store.set_text(text);
    await vi.advanceTimersByTimeAsync(kFilterDebounceMs);
    expect(engine.called("filter_requests")).toHaveLength(1);
    expect(engine.called("filter_requests")[0]!.args.query).toMatchObject({ id: "root", combinator: "and" });
    expect(store.get()).toMatchObject({ match_count: 1, busy: false, error: null });
    expect([...store.get().matches!]).toEqual(["2"]);
  });

  it("drops an answer to an older text", async () => {
    let release: (v: unknown) => void = () => {};
    engine.handlers.filter_requests = () => new Promise((r) => (release = r));
    store.set_text("host:old");
    await vi.advanceTimersByTimeAsync(kFilterDebounceMs);
    store.set_text("");
    release({ matchingIds: ["1"], totalCount: 1, filterTimeMs: 0 });
    await vi.runAllTimersAsync();
    expect(store.get().matches).toBeNull();
  });

  it("shows the engine's refusal in its words", async () => {
    engine.handlers.filter_requests = () => {
      throw "data did not match any variant of untagged enum QueryRuleOrGroup";
    };
    store.set_text("host:a");
    await vi.advanceTimersByTimeAsync(kFilterDebounceMs);
    expect(store.get().engine_error).toBe("data did not match any variant of untagged enum QueryRuleOrGroup");
  });

  it("matches new traffic again, at most once per interval", async () => {
    store.set_text("host:a");
    await vi.advanceTimersByTimeAsync(kFilterDebounceMs);
    for (let i = 1; i <= 50; i++) traffic.push_request(summary(i) as unknown as RequestSummaryIn);
    await vi.advanceTimersByTimeAsync(kFilterRefreshMs);
    expect(engine.called("filter_requests")).toHaveLength(2);
  });
});
