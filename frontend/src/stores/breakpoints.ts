// Breakpoint rules and the exchanges they hold paused. Hits queue in the order they arrived; the
// first is the one the live editor shows. A hit leaves the queue only by the engine's word
// ("breakpoint:resolved", "breakpoint:timeout") or the answer to our own continue or cancel.
import type { BreakpointActionInput, BreakpointHit, BreakpointRule } from "../client/generated";
import { EngineError, invoke, listen } from "../client";
import { as_input, kRuleCommands, make_tool } from "./rules";
import { Store } from "./store";

export interface BreakpointNotice {
  kind: "timeout" | "resolved";
  hitId: string;
  method: string;
  url: string;
}

export interface BreakpointsState {
  hits: BreakpointHit[];
  // Which hit the editor shows; the first in the queue when none was picked.
  current: string | null;
  notice: BreakpointNotice | null;
  // An engine refusal of the last action, shown beside the editor or the list.
  error: string | null;
  // Ids this window is acting on: their "breakpoint:resolved" is our own and needs no notice.
  acting: string[];
}

const kInitial: BreakpointsState = {
  hits: [],
  current: null,
  notice: null,
  error: null,
  acting: [],
};

export const breakpoints = new Store<BreakpointsState>(kInitial);

export function current_hit(s: BreakpointsState): BreakpointHit | null {
  return s.hits.find((h) => h.id === s.current) ?? s.hits[0] ?? null;
}

function drop_hit(id: string, kind: "timeout" | "resolved"): void {
  const s = breakpoints.get();
  const hit = s.hits.find((h) => h.id === id);
  const ours = s.acting.includes(id);
  breakpoints.update({
    hits: s.hits.filter((h) => h.id !== id),
    current: s.current === id ? null : s.current,
    acting: s.acting.filter((a) => a !== id),
    // A hit we did not act on closes with a word saying why.
    notice: hit && (kind === "timeout" || !ours) ? { kind, hitId: id, method: hit.method, url: hit.url } : s.notice,
  });
}

function add_hit(hit: BreakpointHit): void {
  const s = breakpoints.get();
  if (s.hits.some((h) => h.id === hit.id)) return;
  breakpoints.update({ hits: [...s.hits, hit] });
}

let connections = 0;
let offs: (() => void)[] = [];

// Shared by every view of the window: the first connects, the last disconnects.
export async function connect_breakpoints(): Promise<() => void> {
  connections += 1;
  if (connections === 1) {
    offs = await Promise.all([
      listen("breakpoint:hit", add_hit),
      listen("breakpoint:resolved", (id) => drop_hit(id, "resolved")),
      listen("breakpoint:timeout", (id) => drop_hit(id, "timeout")),
    ]);
  }
  return () => {
    connections -= 1;
    if (connections === 0) {
      offs.forEach((off) => off());
      offs = [];
    }
  };
}

export function pick_hit(id: string): void {
  breakpoints.update({ current: id });
}

export function dismiss_notice(): void {
  breakpoints.update({ notice: null });
}

// The edits the user made, ready to hand to the paused exchange.
export interface HitEdit {
  url: string;
  headers: [string, string][];
  // The edited body as text, or null when the body was not text and is sent on as it was.
  body: string | null;
  statusCode: number | null;
}

const kEncoder = new TextEncoder();

// Text of a paused body, or null when it is not UTF-8 (then it is not offered for editing).
export function hit_body_text(hit: BreakpointHit): string | null {
  const body = hit.body as unknown;
  if (body == null) return "";
  if (typeof body === "string") return body;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(body as number[]));
  } catch {
    return null;
  }
}

// Only what changed is replaced; an edited body carries a Content-Length that matches it.
export function action_for(hit: BreakpointHit, edit: HitEdit): BreakpointActionInput {
  const action: BreakpointActionInput = { hitId: hit.id, continueRequest: true };
  const original = hit_body_text(hit);
  let headers = edit.headers.filter(([k]) => k.trim() !== "");
  if (edit.body !== null && edit.body !== original) {
    const bytes = kEncoder.encode(edit.body);
    action.body = Array.from(bytes);
    headers = headers.map(([k, v]) => (k.toLowerCase() === "content-length" ? [k, String(bytes.length)] : [k, v]));
  }
  const same_headers =
    headers.length === hit.headers.length &&
    headers.every(([k, v], i) => hit.headers[i]![0] === k && hit.headers[i]![1] === v);
  if (!same_headers) action.headers = headers;
  if (hit.phase === "request" && edit.url !== hit.url) action.url = edit.url;
  if (hit.phase === "response" && edit.statusCode !== null && edit.statusCode !== hit.statusCode) {
    action.statusCode = edit.statusCode;
  }
  return action;
}

async function act(id: string, run: () => Promise<unknown>, command: string): Promise<boolean> {
  breakpoints.update({ acting: [...breakpoints.get().acting, id], error: null });
  try {
    await run();
    // The engine's "breakpoint:resolved" usually came first; either way the hit is done.
    drop_hit(id, "resolved");
    return true;
  } catch (e) {
    const s = breakpoints.get();
    breakpoints.update({ acting: s.acting.filter((a) => a !== id), error: EngineError.from(command, e).message });
    return false;
  }
}

export function continue_hit(hit: BreakpointHit, edit: HitEdit): Promise<boolean> {
  return act(hit.id, () => invoke("continue_breakpoint", { action: action_for(hit, edit) }), "continue_breakpoint");
}

export function cancel_hit(hit: BreakpointHit): Promise<boolean> {
  return act(hit.id, () => invoke("cancel_breakpoint", { hitId: hit.id }), "cancel_breakpoint");
}

const breakpoint_commands = kRuleCommands.breakpoints;
// The breakpoint rules, listed and changed like every other rule tool's.
export const breakpoint_rules = make_tool<BreakpointRule>("breakpoints", "breakpointsEnabled", {
  listen: (handler) => listen(breakpoint_commands.event, handler),
  get: () => invoke(breakpoint_commands.get),
  add: (rule) => invoke(breakpoint_commands.add, { rule: as_input(rule) }),
  update: (rule) => invoke(breakpoint_commands.update, { rule: as_input(rule) }),
  remove: (id) => invoke(breakpoint_commands.remove, { id }),
  set_enabled: (enabled) => invoke(breakpoint_commands.set_enabled, { enabled }),
});

// How many editors are placed inside a view of the window; while one is, the floating editor
// stays hidden so a hit is never shown twice.
export const inline_editors = new Store(0);
