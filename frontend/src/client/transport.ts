// The page's way to the engine. The desktop shell (and the end-to-end test host) put an object with
// invoke/listen/unlisten on `window.__CORVANE__`; everything in the page goes through this module.

export interface EngineEvent<P = unknown> {
  event: string;
  payload: P;
}

export interface ShellClient {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: EngineEvent) => void): Promise<() => void>;
  unlisten?(id: number): void;
}

declare global {
  interface Window {
    __CORVANE__?: ShellClient;
  }
}

let override: ShellClient | undefined;

// Tests hand in a fake engine here.
export function set_shell_client(client: ShellClient | undefined): void {
  override = client;
}

export function shell_client(): ShellClient {
  const c = override ?? window.__CORVANE__;
  if (!c) throw new Error("No shell client in this page");
  return c;
}
