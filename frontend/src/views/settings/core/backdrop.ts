// The native window behind the page is painted in the theme's background, so resizing or a slow
// first paint never flashes the other theme's colour.
import { useEffect } from "react";
import { EngineError, invoke } from "../../../client";
import { appearance } from "../../../stores/appearance";
import { Store, useStore } from "../../../stores/store";

export const backdrop = new Store<{ color: string | null; error: string | null }>({ color: null, error: null });

// "#rgb", "#rrggbb" or "rgb(r, g, b)" as the shell reads it: "#rrggbb".
export function to_hex(css: string): string | null {
  const v = css.trim();
  if (/^#([0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(v)) return v.toLowerCase();
  const m = /^rgba?\(\s*(\d+)[\s,]+(\d+)[\s,]+(\d+)/i.exec(v);
  if (!m) return null;
  return "#" + [m[1], m[2], m[3]].map((n) => Math.min(255, Number(n)).toString(16).padStart(2, "0")).join("");
}

export async function paint_backdrop(): Promise<void> {
  const color = to_hex(getComputedStyle(document.documentElement).getPropertyValue("--bg"));
  if (!color || color === backdrop.get().color) return;
  try {
    await invoke("set_window_backdrop_color", { color });
    backdrop.set({ color, error: null });
  } catch (e) {
    backdrop.set({ color, error: EngineError.from("set_window_backdrop_color", e).message });
  }
}

export function useBackdrop(): void {
  const { themeMode } = useStore(appearance);
  useEffect(() => {
    if (typeof requestAnimationFrame === "undefined") return;
    // After the theme's attribute is on the root (set by the app's own effect).
    const id = requestAnimationFrame(() => void paint_backdrop());
    const mq = window.matchMedia?.("(prefers-color-scheme: dark)");
    const again = () => requestAnimationFrame(() => void paint_backdrop());
    mq?.addEventListener?.("change", again);
    return () => {
      cancelAnimationFrame(id);
      mq?.removeEventListener?.("change", again);
    };
  }, [themeMode]);
}
