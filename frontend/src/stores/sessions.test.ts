import { afterEach, describe, expect, it } from "vitest";
import type { SessionRequestSummary, SessionSummary } from "../client/generated";
import { set_shell_client } from "../client/transport";
import { DetailsStore } from "./details";
import { FakeEngine, summary } from "../test/fake_engine";
import { SavedRequestsStore } from "./saved_requests";
import { connect_sessions, in_list_order, merge_entries, SessionsStore } from "./sessions";

afterEach(() => set_shell_client(undefined));

const entry = (sequence: number, over: Partial<SessionRequestSummary> = {}) =>
  ({
    ...summary(sequence),
    id: `e${sequence}`,
    sessionId: "s1",
    sequence,
    originalRequestId: String(sequence),
    ...over,
  }) as unknown as SessionRequestSummary;

const session = (id: string, createdAt: string, over: Partial<SessionSummary> = {}): SessionSummary => ({
  id,
  name: id,
  scope: { kind: "all" },
  createdAt,
  updatedAt: createdAt,
  requestCount: 0,
  recording: null,
  ...over,
});

// An answer the test gives when it chooses.
function later<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("a session's entries", () => {
  it.each([
    ["a new entry goes to the end", [1, 2], [3], [], [1, 2, 3]],
    ["one written late goes to its sequence's place", [1, 3], [2], [], [1, 2, 3]],
    ["an update keeps its place", [1, 2, 3], [2], [], [1, 2, 3]],
    ["removed ids leave", [1, 2, 3], [], ["e2"], [1, 3]],
    ["an id both removed and written stays out", [1, 2], [2], ["e2"], [1]],
  ])("%s", (_name, start, upserted, removed, want) => {
    const out = merge_entries(
      start.map((n) => entry(n)),
      upserted.map((n) => entry(n, { status: 201 })),
      removed,
    );
    expect(out.map((e) => e.sequence)).toEqual(want);
    for (const n of upserted) if (want.includes(n)) expect(out.find((e) => e.sequence === n)!.status).toBe(201);
  });

  it("applies the entries written while the snapshot was read after it, and ignores other sessions", async () => {
    const answer = later<SessionRequestSummary[]>();
    const engine = new FakeEngine({
      get_sessions: () => [session("s1", "2026-01-01T00:00:00Z")],
      get_session_requests: () => answer.promise,
    });
    set_shell_client(engine);
    const store = new SessionsStore();
    await connect_sessions(store);
    const opened = store.open("s1");
    engine.emit("sessions:entries", {
      sessionId: "s1",
      reset: false,
      upserted: [entry(3), entry(1, { status: 500 })],
      removedIds: [],
    });
    engine.emit("sessions:entries", { sessionId: "other", reset: false, upserted: [entry(9)], removedIds: [] });
    answer.resolve([entry(2), entry(1)]);
    await opened;
    const s = store.get();
    expect(s.entries.map((e) => e.sequence)).toEqual([1, 2, 3]);
    expect(s.entries[0]!.status).toBe(500);
    expect(s.entriesLoading).toBe(false);

    engine.emit("sessions:entries", { sessionId: "s1", reset: true, upserted: [], removedIds: [] });
    expect(store.get().entries).toEqual([]);
  });

  it("reads the snapshot again when the session was emptied while it was being read", async () => {
    const first = later<SessionRequestSummary[]>();
    const answers = [() => first.promise, () => Promise.resolve([entry(1, { id: "fresh" })])];
    const engine = new FakeEngine({
      get_sessions: () => [session("s1", "2026-01-01T00:00:00Z")],
      get_session_requests: () => answers.shift()!(),
    });
    set_shell_client(engine);
    const store = new SessionsStore();
    await connect_sessions(store);
    const opened = store.open("s1");
    engine.emit("sessions:entries", { sessionId: "s1", reset: true, upserted: [], removedIds: [] });
    first.resolve([entry(1), entry(2)]);
    await opened;
    await expect.poll(() => store.get().entries.map((e) => e.id)).toEqual(["fresh"]);
    expect(engine.called("get_session_requests")).toHaveLength(2);
  });
});

describe("the session list", () => {
  it("is the engine's order, follows its event and answers, and lets go of a session that left", async () => {
    expect(
      in_list_order([
        session("a", "2026-01-01T00:00:00Z"),
        session("c", "2026-02-01T00:00:00Z"),
        session("b", "2026-01-01T00:00:00Z"),
      ]).map((s) => s.id),
    ).toEqual(["c", "b", "a"]);

    const engine = new FakeEngine({
      get_sessions: () => [session("s1", "2026-01-01T00:00:00Z")],
      get_session_requests: () => [entry(1)],
      stop_session_recording: () => session("s1", "2026-01-01T00:00:00Z", { requestCount: 1 }),
      rename_session: () => {
        throw "Enter a name for the session";
      },
    });
    set_shell_client(engine);
    const store = new SessionsStore();
    await connect_sessions(store);
    await store.open("s1");
    await store.stop("s1");
    expect(store.get().list[0]!.requestCount).toBe(1);
    await expect(store.rename("s1", " ")).rejects.toThrow("Enter a name for the session");
    expect(store.get().list[0]!.name).toBe("s1");

    engine.emit("sessions:recording-stopped", { sessionId: "s1", name: "s1", requestCount: 1, reason: "duration" });
    expect(store.get().stopped?.reason).toBe("duration");
    engine.emit("sessions:changed", [session("s2", "2026-03-01T00:00:00Z")]);
    expect(store.get().open).toBeNull();
    expect(store.get().entries).toEqual([]);
  });
});

describe("stored exchanges' details and saved requests", () => {
  it("ask the preview of their own store and find bodies by their origin", async () => {
    const engine = new FakeEngine({
      get_saved_request_details_preview: () => ({
        request: { id: "x", method: "GET", url: "https://h/", headers: [], timestamp: "", status: "completed" },
        response: { requestId: "x", status: 200, headers: [], timestamp: "" },
        requestBodySize: null,
        responseBodySize: 3_000_000,
        requestTools: [],
        responseTools: [],
      }),
      get_details_body_bytes: () => ({ bodyBase64: "YWJj", byteLength: 3 }),
    });
    set_shell_client(engine);
    const store = new DetailsStore(undefined, { preview: "get_saved_request_details_preview", origin: "saved" });
    await store.open("x");
    await expect.poll(() => store.get().bodies.response.state).toBe("bytes");
    expect(engine.called("get_details_body_bytes")[0]!.args).toEqual({
      id: "x",
      bodyKind: "response",
      origin: "saved",
    });
  });

  it("keep one row for an exchange saved twice, newest first, and the engine's words for a refusal", async () => {
    const row = (id: string, savedAt: string) => ({
      ...summary(1),
      id,
      savedAt,
      originalRequestId: "1",
      originalRequestKey: "k",
    });
    const engine = new FakeEngine({
      get_saved_requests: () => [row("old", "2026-01-01T00:00:00Z")],
      save_saved_request: (a) => {
        if (a.id === "2") throw "Only HTTPS requests can be saved";
        return row("new", "2026-02-01T00:00:00Z");
      },
    });
    set_shell_client(engine);
    const store = new SavedRequestsStore();
    await store.load();
    await store.save("1");
    await store.save("1");
    expect(store.get().list.map((r) => r.id)).toEqual(["new", "old"]);
    await expect(store.save("2")).rejects.toThrow("Only HTTPS requests can be saved");
    expect(store.get().list).toHaveLength(2);
  });
});
