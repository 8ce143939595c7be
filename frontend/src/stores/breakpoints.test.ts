import { afterEach, describe, expect, it } from "vitest";
import type { BreakpointHit } from "../client/generated";
import { set_shell_client } from "../client/transport";
import { action_for, breakpoints, cancel_hit, connect_breakpoints, continue_hit, current_hit } from "./breakpoints";
import { FakeEngine } from "../test/fake_engine";
import { error_position } from "./scripts";

const kBytes = (s: string) => [...new TextEncoder().encode(s)];

const hit = (id: string, over: Partial<BreakpointHit> = {}): BreakpointHit => ({
  id,
  requestId: `r-${id}`,
  ruleId: "rule",
  phase: "request",
  method: "POST",
  url: `http://h/${id}`,
  headers: [
    ["Host", "h"],
    ["Content-Length", "5"],
  ],
  body: kBytes("hello"),
  statusCode: null,
  timestamp: "2026-01-01T00:00:00Z",
  ...over,
});

let off: (() => void) | null = null;
afterEach(() => {
  off?.();
  off = null;
  breakpoints.set({ ...breakpoints.get(), hits: [], current: null, notice: null, error: null, acting: [] });
  set_shell_client(undefined);
});

async function connected(handlers: ConstructorParameters<typeof FakeEngine>[0] = {}) {
  const engine = new FakeEngine({
    get_breakpoints: () => [],
    get_tools_enabled: () => ({ breakpointsEnabled: true }),
    ...handlers,
  });
  set_shell_client(engine);
  off = await connect_breakpoints();
  return engine;
}

describe("the paused hits", () => {
  it("queues hits in arrival order, and closes a timed-out or foreign one with a notice, our own without", async () => {
    const engine = await connected({
      continue_breakpoint: (a) => {
        // The engine announces the resolve before it answers.
        engine.emit("breakpoint:resolved", (a.action as { hitId: string }).hitId);
        return true;
      },
    });
    for (const id of ["a", "b", "c", "a"]) engine.emit("breakpoint:hit", hit(id));
    expect(breakpoints.get().hits.map((h) => h.id)).toEqual(["a", "b", "c"]);
    expect(current_hit(breakpoints.get())!.id).toBe("a");

    await continue_hit(hit("a"), { url: "http://h/a", headers: hit("a").headers, body: "hello", statusCode: null });
    expect(breakpoints.get().notice).toBeNull();
    expect(current_hit(breakpoints.get())!.id).toBe("b");

    engine.emit("breakpoint:timeout", "b");
    expect(breakpoints.get().notice).toMatchObject({ kind: "timeout", url: "http://h/b" });
    engine.emit("breakpoint:resolved", "c");
    expect(breakpoints.get().notice).toMatchObject({ kind: "resolved", url: "http://h/c" });
    expect(breakpoints.get().hits).toEqual([]);
    // An id nobody here knew changes nothing.
    engine.emit("breakpoint:timeout", "zzz");
    expect(breakpoints.get().notice).toMatchObject({ hitId: "c" });
  });

  it("keeps a hit the engine refused to act on, with the engine's words", async () => {
    const engine = await connected({
      cancel_breakpoint: () => Promise.reject({ type: "notFound", message: "Breakpoint a is not paused" }),
    });
    engine.emit("breakpoint:hit", hit("a"));
    expect(await cancel_hit(hit("a"))).toBe(false);
    expect(breakpoints.get().hits).toHaveLength(1);
    expect(breakpoints.get().error).toContain("Breakpoint a is not paused");
    expect(breakpoints.get().acting).toEqual([]);
  });
});

describe("the action handed to a paused exchange", () => {
  const h = hit("x");
  const response = hit("y", { phase: "response", statusCode: 200, url: "http://h/y" });
  it.each([
    ["nothing edited", h, { url: h.url, headers: h.headers, body: "hello", statusCode: null }, {}],
    [
      "a body edit carries its new length",
      h,
      { url: h.url, headers: h.headers, body: "héllo!", statusCode: null },
      {
        body: kBytes("héllo!"),
        headers: [
          ["Host", "h"],
          ["Content-Length", "7"],
        ],
      },
    ],
    [
      "a new URL",
      h,
      { url: "http://h/other", headers: h.headers, body: "hello", statusCode: null },
      { url: "http://h/other" },
    ],
    [
      "an emptied header row is dropped, not sent",
      h,
      { url: h.url, headers: [...h.headers, ["", "v"]] as [string, string][], body: "hello", statusCode: null },
      {},
    ],
    [
      "a response's status",
      response,
      { url: "http://h/ignored", headers: response.headers, body: "hello", statusCode: 418 },
      { statusCode: 418 },
    ],
    [
      "a body that is not text goes on as it was",
      hit("z", { body: [0xff, 0xfe, 0x00] }),
      { url: "http://h/z", headers: h.headers, body: null, statusCode: null },
      {},
    ],
  ] as const)("%s", (_name, paused, edit, expected) => {
    const action = action_for(paused, { ...edit, headers: [...edit.headers] as [string, string][] });
    expect(action).toEqual({ hitId: paused.id, continueRequest: true, ...expected });
  });
});

describe("a compile error's place", () => {
  it.each([
    ["Failed to compile script 's': Expecting ')' (line 3, position 14)", { line: 3, column: 14 }],
    ["Failed to compile script 's': Script is empty", null],
  ])("%s", (message, expected) => expect(error_position(message)).toEqual(expected));
});
