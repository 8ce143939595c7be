// Language and theme. The engine announces no change of these: the window that changes one tells
// the program's other windows at once (they share the page's origin), and a window also reads
// them again when it comes to the front.
import { invoke } from "../client";
import type { AppearanceSettings } from "../client/generated";
import { Store } from "./store";

export type Language = AppearanceSettings["language"];
export type ThemeMode = AppearanceSettings["themeMode"];

export interface AppearanceState {
  language: Language;
  themeMode: ThemeMode;
}

const initial_language = (): Language =>
  typeof navigator !== "undefined" && navigator.language?.toLowerCase().startsWith("fr") ? "fr" : "en";

export const appearance = new Store<AppearanceState>({ language: initial_language(), themeMode: "system" });

function take(s: AppearanceSettings): void {
  appearance.set({ language: s.language, themeMode: s.themeMode });
}

export async function refresh_appearance(): Promise<void> {
  try {
    take(await invoke("get_appearance_settings"));
  } catch {
    // Hosts without the desktop state keep the browser's language and the system theme.
  }
}

const kChannel = "corvane.appearance";

function channel(): BroadcastChannel | null {
  return typeof BroadcastChannel === "function" ? new BroadcastChannel(kChannel) : null;
}

export async function connect_appearance(): Promise<() => void> {
  await refresh_appearance();
  const again = () => {
    if (document.visibilityState === "visible") void refresh_appearance();
  };
  window.addEventListener("focus", again);
  document.addEventListener("visibilitychange", again);
  // The engine's settings stay the truth: a window told of a change reads them.
  const others = channel();
  if (others) others.onmessage = () => void refresh_appearance();
  return () => {
    window.removeEventListener("focus", again);
    document.removeEventListener("visibilitychange", again);
    others?.close();
  };
}

function tell_other_windows(): void {
  const c = channel();
  if (!c) return;
  c.postMessage("changed");
  c.close();
}

export async function set_language(language: Language): Promise<void> {
  await invoke("set_app_language", { language });
  appearance.update({ language });
  tell_other_windows();
}

export async function set_theme_mode(mode: ThemeMode): Promise<void> {
  await invoke("set_app_theme_mode", { mode });
  appearance.update({ themeMode: mode });
  tell_other_windows();
}
