import { afterEach, describe, expect, it } from "vitest";
import { EngineError, invoke, listen } from "./index";
import { set_shell_client, type EngineEvent, type ShellClient } from "./transport";

// A fake engine with the shell's shape: records calls, answers from a table, delivers events.
function fake_engine(answer: (cmd: string, args: unknown) => unknown) {
  const calls: [string, unknown][] = [];
  const handlers = new Map<string, ((e: EngineEvent) => void)[]>();
  const client: ShellClient = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      return answer(cmd, args);
    },
    listen: async (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () =>
        handlers.set(
          event,
          (handlers.get(event) ?? []).filter((h) => h !== handler),
        );
    },
  };
  const emit = (event: string, payload: unknown) => (handlers.get(event) ?? []).forEach((h) => h({ event, payload }));
  return { client, calls, emit };
}

afterEach(() => set_shell_client(undefined));

describe("invoke", () => {
  it("passes the arguments by key and resolves with the answer", async () => {
    const status = { running: true, port: 9090 };
    const engine = fake_engine(() => status);
    set_shell_client(engine.client);
    await expect(invoke("start_proxy", { port: 9090, configureSystemProxy: null })).resolves.toBe(status);
    await invoke("get_requests");
    expect(engine.calls).toEqual([
      ["start_proxy", { port: 9090, configureSystemProxy: null }],
      ["get_requests", {}],
    ]);
  });

  it("rejects with an EngineError in the engine's words", async () => {
    set_shell_client(
      fake_engine(() => {
        throw { type: "bindFailed", message: "Address already in use (port 9090)" };
      }).client,
    );
    const failure = invoke("start_proxy", { port: 9090 });
    await expect(failure).rejects.toBeInstanceOf(EngineError);
    await expect(failure).rejects.toMatchObject({
      command: "start_proxy",
      code: "bindFailed",
      message: "Failed to bind port: Address already in use (port 9090)",
    });
  });

  it("keeps the dispatcher's plain-text refusals", async () => {
    set_shell_client(
      fake_engine(() => {
        throw "invalid args `id` for command `remove_saved_filter`: command remove_saved_filter missing required key id";
      }).client,
    );
    await expect(invoke("remove_saved_filter", { id: "x" })).rejects.toThrow(/missing required key id/);
  });

  it("is typed by the command table", () => {
    // Never run: tsc checks these lines when the front end is built.
    const typed = () => {
      // @ts-expect-error a command the table does not have
      void invoke("start_proxyy", { port: 1 });
      // @ts-expect-error a renamed key
      void invoke("start_proxy", { prot: 1 });
      // @ts-expect-error a required key left out
      void invoke("remove_saved_filter", {});
    };
    expect(typed).toBeTypeOf("function");
  });
});

describe("listen", () => {
  it("hands the handler the payload alone, until it is unlistened", async () => {
    const engine = fake_engine(() => null);
    set_shell_client(engine.client);
    const seen: string[] = [];
    const stop = await listen("proxy:requests-removed", (ids) => seen.push(...ids));
    engine.emit("proxy:requests-removed", ["a", "b"]);
    engine.emit("proxy:cleared", null);
    stop();
    engine.emit("proxy:requests-removed", ["c"]);
    expect(seen).toEqual(["a", "b"]);
  });
});
