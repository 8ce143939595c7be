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

// Marks the root, for the styles that leave the buttons their room.
export function mark_window_buttons(): void {
  if (has_window_buttons()) document.documentElement.dataset.windowButtons = "end";
}

// The least height the shell takes for a title bar.
const kMinTitleBarHeight = 28;
let told = 0;

// The buttons follow the bar's height as it changes (a larger font, say).
export function centre_window_buttons(bar: HTMLElement): () => void {
  if (!has_window_buttons() || typeof ResizeObserver === "undefined") return () => {};
  const tell = () => {
    const height = Math.max(kMinTitleBarHeight, Math.round(bar.getBoundingClientRect().height));
    if (height === told) return;
    told = height;
    // A window the shell drew without the buttons says so; the page has nothing to do then.
    void invoke("center_window_traffic_lights", { titleBarHeight: height }).catch(() => {});
  };
  const watch = new ResizeObserver(tell);
  watch.observe(bar);
  tell();
  return () => watch.disconnect();
}
