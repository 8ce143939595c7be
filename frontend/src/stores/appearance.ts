// Language and theme. The engine announces no change of these, so a window reads them again
// when it comes to the front (the settings window may have changed them).
import { invoke } from "../client";
import { Store } from "./store";

export type Language = "en" | "fr";
export type ThemeMode = "light" | "dark" | "system";

export interface AppearanceState {
  language: Language;
  themeMode: ThemeMode;
}

interface AppearanceSettings {
  trayIconVisible: boolean;
  language: string;
  themeMode: string;
}

const initial_language = (): Language => (typeof navigator !== "undefined" && navigator.language?.toLowerCase().startsWith("fr") ? "fr" : "en");

export const appearance = new Store<AppearanceState>({ language: initial_language(), themeMode: "system" });

function take(s: AppearanceSettings): void {
  appearance.set({
    language: s.language === "fr" ? "fr" : "en",
    themeMode: s.themeMode === "light" || s.themeMode === "dark" ? s.themeMode : "system",
  });
}

export async function refresh_appearance(): Promise<void> {
  try {
    take((await invoke("get_appearance_settings")) as AppearanceSettings);
  } catch {
    // Hosts without the desktop state keep the browser's language and the system theme.
  }
}

export async function connect_appearance(): Promise<() => void> {
  await refresh_appearance();
  const again = () => {
    if (document.visibilityState === "visible") void refresh_appearance();
  };
  window.addEventListener("focus", again);
  document.addEventListener("visibilitychange", again);
  return () => {
    window.removeEventListener("focus", again);
    document.removeEventListener("visibilitychange", again);
  };
}

export async function set_language(language: Language): Promise<void> {
  await invoke("set_app_language", { language });
  appearance.update({ language });
}

export async function set_theme_mode(mode: ThemeMode): Promise<void> {
  await invoke("set_app_theme_mode", { mode });
  appearance.update({ themeMode: mode });
}
