// One page, many windows: the query says which one this is.
import { useEffect, useMemo } from "react";
import { shell_client } from "../client/transport";
import { useT } from "../i18n";
import { appearance, connect_appearance } from "../stores/appearance";
import { useStore } from "../stores/store";
import { mark_window_buttons } from "../stores/window_buttons";
import { parse_route } from "./route";
import { SettingsWindow } from "./settings/SettingsWindow";
import { ToolWindow, UnknownTool } from "./tools/ToolWindow";
import { MainWindow } from "./traffic/MainWindow";

function has_engine(): boolean {
  try {
    shell_client();
    return true;
  } catch {
    return false;
  }
}

// The theme is a data attribute on the root; "system" follows the operating system's choice.
function useTheme(): void {
  const { themeMode, language } = useStore(appearance);
  useEffect(() => {
    const root = document.documentElement;
    root.lang = language;
    if (themeMode !== "system") {
      root.dataset.theme = themeMode;
      return;
    }
    const mq = window.matchMedia?.("(prefers-color-scheme: dark)");
    const apply = () => (root.dataset.theme = mq?.matches ? "dark" : "light");
    apply();
    mq?.addEventListener?.("change", apply);
    return () => mq?.removeEventListener?.("change", apply);
  }, [themeMode, language]);
}

export function App({ search = window.location.search }: { search?: string }) {
  const route = useMemo(() => parse_route(search), [search]);
  const engine = has_engine();
  const { t } = useT();
  useTheme();
  useEffect(() => mark_window_buttons(route.kind), [route.kind]);
  useEffect(() => {
    if (!engine) return;
    let off: (() => void) | undefined;
    void connect_appearance().then((o) => (off = o));
    return () => off?.();
  }, [engine]);

  if (!engine)
    return (
      <main className="empty-window" role="alert">
        <p>{t("engine.none")}</p>
      </main>
    );
  switch (route.kind) {
    case "main":
      return <MainWindow />;
    case "settings":
      return <SettingsWindow />;
    case "tool":
      return <ToolWindow tool={route.tool} />;
    case "unknownTool":
      return <UnknownTool name={route.name} />;
  }
}
