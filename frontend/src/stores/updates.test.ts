import { afterEach, describe, expect, it, vi } from "vitest";
import { set_shell_client } from "../client/transport";
import { FakeEngine } from "../test/fake_engine";
import {
  cancel_update,
  check_for_update,
  connect_updates,
  start_update,
  updates,
  type UpdateSnapshot,
} from "./updates";

const release = { version: "3.14.0", date: null, notes: null, forced: false };
const snap = (revision: number, phase: UpdateSnapshot["phase"]): UpdateSnapshot => ({ revision, release, phase });

let off: (() => void) | null = null;
afterEach(() => {
  off?.();
  off = null;
  set_shell_client(undefined);
  updates.set({ snapshot: null, error: null, checking: false, checked: false });
  vi.useRealTimers();
});

describe("the updater's state", () => {
  it("follows events and answers, dropping an older snapshot that arrives late", async () => {
    const engine = new FakeEngine({
      get_update_state: () => snap(1, { status: "available" }),
      start_update: () => snap(2, { status: "downloading", downloaded: 0, total: null }),
    });
    set_shell_client(engine);
    off = await connect_updates();
    expect(updates.get().snapshot?.phase.status).toBe("available");
    await start_update();
    engine.emit("update:changed", snap(4, { status: "downloading", downloaded: 500, total: 1000 }));
    engine.emit("update:changed", snap(3, { status: "downloading", downloaded: 100, total: 1000 }));
    expect(updates.get().snapshot?.phase).toEqual({ status: "downloading", downloaded: 500, total: 1000 });
  });

  it("asks for the state while a download runs, and stops once it ends", async () => {
    vi.useFakeTimers();
    let state = snap(1, { status: "downloading", downloaded: 10, total: 100 });
    const engine = new FakeEngine({
      get_update_state: () => state,
      cancel_update: () => (state = snap(9, { status: "available" })),
    });
    set_shell_client(engine);
    off = await connect_updates();
    state = snap(2, { status: "downloading", downloaded: 60, total: 100 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(updates.get().snapshot?.phase).toMatchObject({ downloaded: 60 });
    await cancel_update();
    const asked = engine.called("get_update_state").length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(engine.called("get_update_state").length).toBe(asked);
    expect(updates.get().snapshot?.phase.status).toBe("available");
  });

  it("keeps the shell's refusal in its words", async () => {
    const engine = new FakeEngine({
      get_update_state: () => snap(1, { status: "idle" }),
      check_for_update: () => Promise.reject("The updater is not running"),
    });
    set_shell_client(engine);
    off = await connect_updates();
    await check_for_update();
    expect(updates.get()).toMatchObject({ error: "The updater is not running", checking: false, checked: false });
  });
});
