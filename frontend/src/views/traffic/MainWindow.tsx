// The main window: toolbar, sources and clients, the filter bar over the live list, the pane of
// the selected exchange and the status bar. Every action has a key (see kKeys).
import { useEffect, useRef, useState } from "react";
import { EngineError, invoke, listen } from "../../client";
import { useT, type TextKey } from "../../i18n";
import { connect_health } from "../../stores/health";
import { add_marker, connect_markers } from "../../stores/markers";
import { connect_proxy, proxy, start_at_load, start_proxy, stop_proxy } from "../../stores/proxy";
import { connect_saved_filters } from "../../stores/saved_filters";
import { selection } from "../../stores/selection";
import { connect_sources } from "../../stores/sources";
import { connect_traffic } from "../../stores/traffic";
import { Toasts } from "../../components/Toasts";
import { LiveEditor } from "../live/LiveEditor";
import { kToolNames, settings_window_options, tool_window_options, type ToolName, type WindowOptions } from "../route";
import { DetailPane } from "./DetailPane";
import { FilterBar } from "./FilterBar";
import { RulesArea } from "../rules/RulesPanel";
import { SessionsArea } from "../sessions/SessionsArea";
import { FirstStart } from "../first_start/FirstStart";
import { SettingsInMainWindow } from "../settings/core/InMainWindow";
import { ProxyFailure } from "./ProxyFailure";
import { Sidebar } from "./Sidebar";
import { StatusBar } from "./StatusBar";
import { Toolbar } from "./Toolbar";
import { TrafficList } from "./TrafficList";
import "./main_window.css";

export function MainWindow() {
  const { t } = useT();
  const [message, set_message] = useState<string | null>(null);
  const filter_input = useRef<HTMLInputElement>(null);
  const pane = useRef<HTMLElement>(null);

  const report = (what: TextKey, command: string) => (e: unknown) =>
    set_message(t(what, { message: EngineError.from(command, e).message }));

  const clear = () => {
    invoke("clear_requests").then(() => set_message(null), report("list.clearError", "clear_requests"));
  };

  const remove_selected = () => {
    const ids = [...selection.get().selected];
    if (ids.length === 0) return;
    // The rows leave when the engine announces the removal.
    invoke("remove_requests", { ids }).then(() => set_message(null), report("list.removeError", "remove_requests"));
  };

  // A window that is open already comes to the front instead.
  const open_window = (options: WindowOptions) => {
    invoke("open_tool_window", { options })
      .then(() => invoke("show_tool_window", { label: options.label }))
      .catch((e) => set_message(EngineError.from("open_tool_window", e).message));
  };
  const open_tool = (tool: ToolName) => open_window(tool_window_options(tool, t(`tools.${tool}` as TextKey)));
  const open_settings = () => open_window(settings_window_options(t("settings.title")));

  useEffect(() => {
    let offs: (() => void)[] = [];
    let gone = false;
    const keep = (off: () => void) => (gone ? off() : offs.push(off));
    const failed = (e: unknown) => set_message(EngineError.from("connect", e).message);
    connect_traffic().then(keep, failed);
    connect_proxy()
      .then((off) => {
        keep(off);
        if (!gone) return start_at_load();
      })
      .catch(failed);
    connect_sources().then(keep, failed);
    connect_saved_filters().then(keep, failed);
    connect_markers().then(keep, failed);
    connect_health().then(keep, failed);
    // The native menu and tray speak to the page through these.
    listen("menu-clear-requests", () => clear()).then(keep, () => {});
    listen("menu-open-tool", (p) => {
      const tool = kToolNames.find((n) => n === p);
      if (tool) open_tool(tool);
    }).then(keep, () => {});
    listen("menu-open-settings", () => open_settings()).then(keep, () => {});
    return () => {
      gone = true;
      offs.forEach((off) => off());
      offs = [];
    };
    // Connected once per window.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const regions = () =>
      [
        document.querySelector<HTMLElement>('[data-testid="sources"], .sidebar'),
        filter_input.current,
        document.querySelector<HTMLElement>('[data-testid="traffic-list"]'),
        pane.current,
      ].filter((x): x is HTMLElement => !!x);
    const on_key = (e: KeyboardEvent) => {
      const typing = e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement;
      const ctrl = e.ctrlKey || e.metaKey;
      const k = e.key.toLowerCase();
      if ((ctrl && !e.shiftKey && k === "f") || (!typing && e.key === "/")) {
        e.preventDefault();
        filter_input.current?.focus();
        filter_input.current?.select();
      } else if (ctrl && !e.shiftKey && k === "m") {
        e.preventDefault();
        void add_marker();
      } else if (ctrl && e.shiftKey && k === "k") {
        e.preventDefault();
        clear();
      } else if (ctrl && e.shiftKey && k === "p") {
        e.preventDefault();
        const s = proxy.get();
        if (!s.busy) void (s.status?.isRunning ? stop_proxy() : start_proxy());
      } else if (e.key === "F6") {
        // F6 and Shift+F6 walk the window's regions.
        e.preventDefault();
        const list = regions();
        const at = list.findIndex((el) => el.contains(document.activeElement));
        const next = list[(at + (e.shiftKey ? list.length - 1 : 1) + list.length) % list.length];
        next?.focus();
      } else if (e.key === "ArrowDown" && !ctrl && !e.altKey && !e.shiftKey && e.target === filter_input.current) {
        // The filter bar is a one-line field: down leaves it for the list it narrows.
        e.preventDefault();
        document.querySelector<HTMLElement>('[data-testid="traffic-list"]')?.focus();
      }
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  });

  return (
    <div className="main-window">
      <Toolbar onClear={clear} onRemove={remove_selected} onOpenTool={open_tool} onOpenSettings={open_settings} />
      <ProxyFailure />
      <FirstStart />
      <SettingsInMainWindow />
      <div className="body">
        <Sidebar />
        <main className="center" aria-label={t("list.label")}>
          <FilterBar ref={filter_input} />
          <TrafficList onRemove={remove_selected} />
        </main>
        <DetailPane ref={pane} />
      </div>
      <RulesArea />
      <SessionsArea />
      <StatusBar message={message} />
      <Toasts />
      <LiveEditor />
    </div>
  );
}
