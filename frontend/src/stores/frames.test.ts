import { afterEach, describe, expect, it } from "vitest";
import { set_shell_client } from "../client/transport";
import type { WebSocketFrame } from "../client/generated";
import { FakeEngine } from "../test/fake_engine";
import { connect_frames, FramesStore, kMaxFramesPerExchange } from "./frames";

const frame = (seq: number, text = `m${seq}`): WebSocketFrame => ({
  seq,
  direction: seq % 2 ? "server-to-client" : "client-to-server",
  opcode: "text",
  fin: true,
  compressed: false,
  truncated: false,
  payload: [...new TextEncoder().encode(text)],
  payloadSize: text.length,
  timestamp: "2026-01-01T00:00:00Z",
});

function manual() {
  const flushes: (() => void)[] = [];
  return { schedule: (f: () => void) => flushes.push(f), run: () => flushes.splice(0).forEach((f) => f()) };
}

afterEach(() => set_shell_client(undefined));

describe("the frames store", () => {
  it("applies a burst of live frames in one change, after the load, each frame once", async () => {
    let answer!: (v: WebSocketFrame[]) => void;
    const engine = new FakeEngine({ get_websocket_frames: () => new Promise((r) => (answer = r)) });
    set_shell_client(engine);
    const clock = manual();
    const store = new FramesStore(clock.schedule);
    await connect_frames(store);

    const loading = store.load("7");
    // Frames pass while the load is under way; one of them is also in its answer.
    engine.emit("proxy:websocket-frame", { requestId: "7", ...frame(2) });
    engine.emit("proxy:websocket-frame", { requestId: "7", ...frame(3) });
    engine.emit("proxy:websocket-frame", { requestId: "other", ...frame(1) });
    clock.run();
    answer([frame(1), frame(2)]);
    await loading;
    expect(store.frames("7")!.map((f) => f.seq)).toEqual([1, 2, 3]);
    expect(store.frames("other")).toBeUndefined();

    let changes = 0;
    store.subscribe(() => changes++);
    for (let s = 4; s < 504; s++) engine.emit("proxy:websocket-frame", { requestId: "7", ...frame(s) });
    expect(changes).toBe(0);
    clock.run();
    expect(changes).toBe(1);
    expect(store.frames("7")).toHaveLength(503);
    expect(engine.called("get_websocket_frames")).toHaveLength(1);

    engine.emit("proxy:cleared", null);
    expect(store.frames("7")).toBeUndefined();
  });

  it("keeps the newest frames only, as the engine does", () => {
    const clock = manual();
    const store = new FramesStore(clock.schedule);
    store.set({ ...store.get(), by_id: new Map([["1", []]]) });
    for (let s = 0; s < kMaxFramesPerExchange + 10; s++) store.push({ requestId: "1", ...frame(s) });
    clock.run();
    const kept = store.frames("1")!;
    expect(kept).toHaveLength(kMaxFramesPerExchange);
    expect(kept[0]!.seq).toBe(10);
  });

  it("says why the frames could not be loaded", async () => {
    set_shell_client(new FakeEngine({ get_websocket_frames: () => Promise.reject("Request not found") }));
    const store = new FramesStore(manual().schedule);
    await store.load("9");
    expect(store.get().errors.get("9")).toBe("Request not found");
    expect(store.frames("9")).toBeUndefined();
  });
});
