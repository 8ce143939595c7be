// A scripted engine for unit tests: answers commands from handlers, records every call, and
// lets a test send events. Only tests import it.
import type { RequestSummary } from "../client/generated";
import type { EngineEvent, ShellClient } from "../client/transport";

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeEngine implements ShellClient {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private readonly listeners = new Map<string, Set<(e: EngineEvent) => void>>();

  constructor(public handlers: Record<string, Handler> = {}) {}

  invoke(cmd: string, args?: unknown): Promise<unknown> {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args: a });
    const h = this.handlers[cmd];
    if (!h) return Promise.reject({ type: "internal", message: `no answer for ${cmd}` });
    try {
      return Promise.resolve(h(a));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, handler: (e: EngineEvent) => void): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => set.delete(handler));
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h({ event, payload });
  }

  called(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

// An engine request row, complete, with `over` on top.
export function summary(id: number, over: Partial<RequestSummary> = {}): RequestSummary {
  return {
    id: String(id),
    method: "GET",
    url: `https://example.com/item/${id}`,
    displayUrl: null,
    host: "example.com",
    path: `/item/${id}`,
    query: null,
    scheme: "https",
    displayScheme: null,
    httpVersion: null,
    remoteAddress: null,
    status: null,
    contentType: null,
    requestSize: null,
    responseSize: null,
    duration: null,
    timestamp: new Date(Date.UTC(2026, 0, 1, 12, 0, 0, id)).toISOString(),
    requestStatus: "pending",
    client: "curl",
    failure: null,
    answeringRule: null,
    requestTools: [],
    responseTools: [],
    scenarioId: null,
    scenarioName: null,
    simulator: null,
    tunnelStats: null,
    ...over,
  };
}
