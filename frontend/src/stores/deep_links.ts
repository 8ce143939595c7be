// Links of the app's own scheme reach the page as actions: "deep-link:pending" says some wait, and
// `take_pending_deep_links` hands them all over at once. One window takes them (the main one) and
// gives each to the area that handles its type; an action whose area has not registered yet is
// held for it, so none is lost to the order in which areas start.
import { invoke, listen } from "../client";
import type { DeepLinkAction } from "../client/generated";

export type { DeepLinkAction };

type Handler = (action: DeepLinkAction) => void;

const handlers = new Map<string, Handler>();
const held: DeepLinkAction[] = [];

function deliver(a: DeepLinkAction): void {
  const h = handlers.get(a.type);
  if (h) h(a);
  else held.push(a);
}

export function on_deep_link(type: DeepLinkAction["type"], handler: Handler): () => void {
  handlers.set(type, handler);
  for (let i = 0; i < held.length;) {
    if (held[i]!.type === type) handler(held.splice(i, 1)[0]!);
    else i++;
  }
  return () => {
    if (handlers.get(type) === handler) handlers.delete(type);
  };
}

let draining: Promise<void> | null = null;

function drain(): Promise<void> {
  // One take at a time: a second event during a take is served by the take that follows it.
  const next = (draining ?? Promise.resolve()).then(async () => {
    for (const a of await invoke("take_pending_deep_links")) deliver(a);
  });
  draining = next.catch(() => {});
  return next;
}

// Actions queued before the page was ready (the link that launched the app) are taken at once.
export async function connect_deep_links(): Promise<() => void> {
  const off = await listen("deep-link:pending", () => void drain().catch(() => {}));
  await drain();
  return off;
}

// For tests.
export function reset_deep_links(): void {
  handlers.clear();
  held.length = 0;
  draining = null;
}
