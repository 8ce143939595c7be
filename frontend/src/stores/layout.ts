// Sizes the user gave the window's regions (the exchange pane's width, the share of the areas
// under the list), kept per window so each window of the program opens as it was left.
import { parse_route } from "../views/route";

function window_key(): string {
  const r = parse_route(typeof location === "undefined" ? "" : location.search);
  return r.kind === "tool" ? `tool-${r.windowId}` : r.kind;
}

const key_of = (name: string) => `corvane.layout.${window_key()}.${name}`;

export function load_size(name: string, fallback: number, min: number, max: number): number {
  try {
    const saved = localStorage.getItem(key_of(name));
    const v = Number(saved);
    if (saved !== null && saved !== "" && Number.isFinite(v)) return Math.max(min, Math.min(max, Math.round(v)));
  } catch {
    // unreadable: the default
  }
  return fallback;
}

export function save_size(name: string, value: number | null): void {
  try {
    if (value === null) localStorage.removeItem(key_of(name));
    else localStorage.setItem(key_of(name), String(Math.round(value)));
  } catch {
    // Storage may be full or off; the size then lasts for this window only.
  }
}
