// The main window: toolbar, sources and clients, the filter bar over the live list, the pane of
// the selected exchange and the status bar. Every action has a key (see kKeys).
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { EngineError, invoke, listen } from "../../client";
import { useT, type TextKey } from "../../i18n";
import { connect_health } from "../../stores/health";
import { add_marker, connect_markers } from "../../stores/markers";
import { connect_proxy, proxy, start_at_load, start_proxy, stop_proxy } from "../../stores/proxy";
import { connect_saved_filters } from "../../stores/saved_filters";
import { selection } from "../../stores/selection";
import { connect_sources } from "../../stores/sources";
import { connect_traffic, traffic } from "../../stores/traffic";
import { load_size, save_size } from "../../stores/layout";
import { rules_area } from "../../stores/rules";
import { useStore } from "../../stores/store";
import { Splitter } from "../../components/Splitter";
import { Toasts } from "../../components/Toasts";
import { sessions_ui } from "../sessions/ui";
import { LiveEditor } from "../live/LiveEditor";
import { kToolNames, settings_window_options, tool_window_options, type ToolName, type WindowOptions } from "../route";
import { DetailPane, pane_has_content } from "./DetailPane";
import { FilterBar } from "./FilterBar";
import { RulesArea } from "../rules/RulesPanel";
import { SessionsArea } from "../sessions/SessionsArea";
import { FirstStart } from "../first_start/FirstStart";
import { SettingsInMainWindow } from "../settings/core/InMainWindow";
import { ProxyFailure } from "./ProxyFailure";
import { Sidebar } from "./Sidebar";
import { StatusBar } from "./StatusBar";
import { kKeys, Toolbar } from "./Toolbar";
import { KeyHelp } from "./KeyHelp";
import { kHelpKeys, key_matches } from "./keys";
import { next_region, shown_regions } from "./regions";
import { TrafficList } from "./TrafficList";
import "./main_window.css";

// The exchange pane's width and the share of the areas under the list, as the window opens and
// their bounds; the list keeps room for its columns beside the pane, and about eight rows above the
// areas (main_window.css holds the same minimums).
export const kPane = { initial: 480, min: 300, listMin: 400 } as const;
export const kAreas = { initial: 340, min: 140, listMin: 272 } as const;

// A box's size as laid out, followed as the window changes.
function useBoxSize(ref: React.RefObject<HTMLElement | null>, axis: "width" | "height", on: boolean): number | null {
  const [size, set_size] = useState<number | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!on || !el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => set_size(Math.round(axis === "width" ? el.offsetWidth : el.offsetHeight)));
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref, axis, on]);
  return size;
}

// A box the user sizes with a splitter (shown while the box is): its size, kept between runs, and
// the splitter, placed at the size the box has as laid out.
function useSizedBox(
  name: string,
  bounds: { initial: number; min: number },
  ref: React.RefObject<HTMLElement | null>,
  axis: "width" | "height",
  on: boolean,
) {
  const [size, set_size] = useState(() => load_size(name, bounds.initial, bounds.min, 4000));
  const shown = useBoxSize(ref, axis, on);
  const resize = (v: number | null) => {
    set_size(v ?? bounds.initial);
    save_size(name, v);
  };
  const splitter = (max: number, label: string, testid: string) =>
    on && (
      <Splitter
        orientation={axis === "width" ? "vertical" : "horizontal"}
        size={Math.min(shown ?? size, max)}
        min={bounds.min}
        max={max}
        label={label}
        onResize={resize}
        onReset={() => resize(null)}
        testid={testid}
      />
    );
  return { size, splitter };
}

export function MainWindow() {
  const { t } = useT();
  const [message, set_message] = useState<string | null>(null);
  const filter_input = useRef<HTMLInputElement>(null);
  const pane = useRef<HTMLElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const [help, set_help] = useState(false);
  const areas = useRef<HTMLDivElement>(null);
  const sel = useStore(selection);
  useStore(traffic);
  const pane_open = pane_has_content(sel);
  const rules_open = useStore(rules_area).open;
  const sessions_open = useStore(sessions_ui).open;
  const areas_open = rules_open || sessions_open;
  const body_width = useBoxSize(body, "width", true);
  const pane_box = useSizedBox("paneWidth", kPane, pane, "width", pane_open);
  const areas_box = useSizedBox("areasHeight", kAreas, areas, "height", areas_open);
  const sidebar_width = () => document.querySelector<HTMLElement>(".main-window > .body > .sidebar")?.offsetWidth ?? 0;
  const pane_max = Math.max(kPane.min, (body_width ?? 4000) - sidebar_width() - kPane.listMin);
  const areas_max = Math.max(kAreas.min, window.innerHeight - kAreas.listMin - 120);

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
    const on_key = (e: KeyboardEvent) => {
      const typing = e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement;
      const ctrl = e.ctrlKey || e.metaKey;
      if (key_matches(e, kKeys.filter) || (!typing && key_matches(e, "/"))) {
        e.preventDefault();
        filter_input.current?.focus();
        filter_input.current?.select();
      } else if (key_matches(e, kKeys.marker)) {
        e.preventDefault();
        void add_marker();
      } else if (key_matches(e, kKeys.clear)) {
        e.preventDefault();
        clear();
      } else if (key_matches(e, kKeys.toggleProxy)) {
        e.preventDefault();
        const s = proxy.get();
        if (!s.busy) void (s.status?.isRunning ? stop_proxy() : start_proxy());
      } else if (kHelpKeys.some((k) => key_matches(e, k)) && !(typing && e.key === "?")) {
        e.preventDefault();
        set_help(true);
      } else if (e.key === "F6") {
        // F6 and Shift+F6 walk the window's regions.
        e.preventDefault();
        next_region(shown_regions(), document.activeElement, e.shiftKey)?.target.focus();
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
      <div
        className={`body ${pane_open ? "" : "pane-collapsed"}`}
        ref={body}
        style={{ "--pane-width": `${pane_box.size}px` } as CSSProperties}
      >
        <Sidebar />
        <main className="center" aria-label={t("list.label")}>
          <FilterBar ref={filter_input} />
          <TrafficList onRemove={remove_selected} onOpenDiff={() => open_tool("diff")} />
        </main>
        {pane_box.splitter(pane_max, t("layout.paneSplitter"), "pane-splitter")}
        <DetailPane ref={pane} hidden={!pane_open} />
      </div>
      {areas_box.splitter(areas_max, t("layout.areasSplitter"), "areas-splitter")}
      <div
        className={`areas ${areas_open ? "open" : ""}`}
        ref={areas}
        style={{ "--areas-height": `${areas_box.size}px` } as CSSProperties}
      >
        <RulesArea />
        <SessionsArea />
      </div>
      <StatusBar message={message} />
      <Toasts />
      <LiveEditor />
      {help && <KeyHelp onClose={() => set_help(false)} />}
    </div>
  );
}
