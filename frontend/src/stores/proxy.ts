// The proxy's run state, from "proxy:status" and the answers of start and stop.
import { EngineError, invoke, listen } from "../client";
import type { ProxyStatus } from "../client/generated";
import { Follow } from "./follow";
import { Store } from "./store";

export type { ProxyStatus };

export interface ProxyFailure {
  // The engine's error type ("bindFailed", "invalidPort", ...) and its words.
  code: string | undefined;
  message: string;
  port: number;
}

export interface ProxyState {
  status: ProxyStatus | null;
  busy: boolean;
  failure: ProxyFailure | null;
}

export const proxy = new Store<ProxyState>({ status: null, busy: false, failure: null });

export async function connect_proxy(): Promise<() => void> {
  const f = new Follow();
  const off = await listen(
    "proxy:status",
    f.on((status) => proxy.update({ status })),
  );
  const status = await invoke("get_proxy_status");
  f.loaded(() => proxy.update({ status }));
  return off;
}

async function run(command: "start_proxy" | "stop_proxy", port: number | null): Promise<boolean> {
  proxy.update({ busy: true });
  try {
    const status =
      command === "start_proxy"
        ? await invoke("start_proxy", { port: port ?? 0, configureSystemProxy: true })
        : await invoke("stop_proxy");
    proxy.update({ status, busy: false, failure: null });
    return true;
  } catch (e) {
    const err = EngineError.from(command, e);
    if (err.code === "alreadyRunning") {
      // Another window or the tray won the race: the proxy runs, which is what was asked.
      proxy.update({ busy: false, failure: null, status: await invoke("get_proxy_status") });
      return true;
    }
    proxy.update({ busy: false, failure: { code: err.code, message: err.message, port: port ?? 0 } });
    return false;
  }
}

// Starts on the configured port, as the tray does.
export function start_proxy(): Promise<boolean> {
  return run("start_proxy", proxy.get().status?.port ?? null);
}

export function stop_proxy(): Promise<boolean> {
  return run("stop_proxy", null);
}

// The way out of a taken port: store the new port, then start on it.
export async function start_on_port(port: number): Promise<boolean> {
  try {
    await invoke("set_proxy_port", { port });
  } catch (e) {
    const err = EngineError.from("set_proxy_port", e);
    proxy.update({ failure: { code: err.code, message: err.message, port } });
    return false;
  }
  return run("start_proxy", port);
}

// At load: the main window starts the proxy unless it already runs.
export async function start_at_load(): Promise<void> {
  const s = proxy.get().status;
  if (s && !s.isRunning) await start_proxy();
}

export const dismiss_proxy_failure = () => proxy.update({ failure: null });

// The settings' port change: the engine takes a new port only while the proxy is stopped, so a
// running proxy is stopped, moved and started again. A refused port leaves a running proxy
// running on its old port. The answer is the engine's refusal in its words, or null.
export async function change_port(port: number): Promise<EngineError | null> {
  const before = proxy.get().status;
  const was_running = !!before?.isRunning;
  proxy.update({ busy: true });
  try {
    if (was_running) proxy.update({ status: await invoke("stop_proxy") });
    await invoke("set_proxy_port", { port });
  } catch (e) {
    const err = EngineError.from("set_proxy_port", e);
    proxy.update({ busy: false });
    if (was_running && before) await run("start_proxy", before.port);
    return err;
  }
  proxy.update({ busy: false });
  if (!was_running) {
    proxy.update({ status: await invoke("get_proxy_status") });
    return null;
  }
  if (await run("start_proxy", port)) return null;
  const f = proxy.get().failure;
  return new EngineError("start_proxy", f?.message ?? "", f?.code, null);
}

// A stopped and started proxy, so a changed LAN setting takes effect.
export async function restart_proxy(): Promise<boolean> {
  const s = proxy.get().status;
  if (!s?.isRunning) return start_proxy();
  await stop_proxy();
  return run("start_proxy", s.port);
}
