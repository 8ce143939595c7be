// The desktop shell draws a window's own buttons (minimise, maximise, close) over the page's top
// corner, where a title bar laid over the page has them: the page leaves them room at the end of
// its top bar and tells the shell that bar's height, which the buttons are centred in. Only the
// shell's web view has the shell's message handler; a browser (the end-to-end tests) draws no
// buttons over the page, and the page keeps all of its width there.
import { invoke } from "../client";

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, unknown> };
  }
}

export function has_window_buttons(): boolean {
  return typeof window.webkit?.messageHandlers?.corvane === "object";
}

// The least height the shell takes for a title bar.
const kMinTitleBarHeight = 28;
let told = 0;

function tell(height: number): void {
  const h = Math.max(kMinTitleBarHeight, Math.round(height));
  if (h === told) return;
  told = h;
  // A window the shell drew without the buttons says so; the page has nothing to do then.
  void invoke("center_window_traffic_lights", { titleBarHeight: h }).catch(() => {});
}

// Marks the root, for the styles that leave the buttons their room: the main window's toolbar
// leaves them its end; any other window (a tool's, the settings) has no such bar, and gives them a
// strip of their own at its top, which the buttons are centred in.
export function mark_window_buttons(window_kind: string): void {
  const root = document.documentElement;
  root.dataset.window = window_kind;
  if (!has_window_buttons()) return;
  root.dataset.windowButtons = "end";
  if (window_kind !== "main")
    tell(parseFloat(getComputedStyle(root).getPropertyValue("--window-buttons-strip")) || kMinTitleBarHeight);
}

// The main window's buttons follow its toolbar's height as it changes (a larger font, say).
export function centre_window_buttons(bar: HTMLElement): () => void {
  if (!has_window_buttons() || typeof ResizeObserver === "undefined") return () => {};
  const watch = new ResizeObserver(() => tell(bar.getBoundingClientRect().height));
  watch.observe(bar);
  tell(bar.getBoundingClientRect().height);
  return () => watch.disconnect();
}
