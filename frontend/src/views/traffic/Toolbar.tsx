// Proxy state and the actions on the whole traffic list.
import { Icon } from "../../components/Icon";
import { Menu } from "../../components/Menu";
import { useT, type TextKey } from "../../i18n";
import { recording } from "../../stores/health";
import { add_marker, markers, remove_marker } from "../../stores/markers";
import { proxy, start_proxy, stop_proxy } from "../../stores/proxy";
import { selection } from "../../stores/selection";
import { centre_window_buttons } from "../../stores/window_buttons";
import { useStore } from "../../stores/store";
import { ToolbarActions } from "../replay/ToolbarActions";
import { RulesAreaItem } from "../rules/RulesPanel";
import { RecordingControls } from "../sessions/SessionsArea";
import { WorkspaceSwitcher } from "../workspaces/WorkspaceSwitcher";
import { kToolNames, type ToolName } from "../route";
import { useEffect, useRef } from "react";
import "./toolbar.css";

export const kKeys = {
  toggleProxy: "Control+Shift+P",
  clear: "Control+Shift+K",
  marker: "Control+M",
  filter: "Control+F",
  remove: "Delete",
} as const;

export function Toolbar({
  onClear,
  onRemove,
  onOpenTool,
  onOpenSettings,
}: {
  onClear: () => void;
  onRemove: () => void;
  onOpenTool: (tool: ToolName) => void;
  onOpenSettings: () => void;
}) {
  const { t, language } = useT();
  const p = useStore(proxy);
  const rec = useStore(recording);
  const m = useStore(markers);
  const selected = useStore(selection).selected.size;
  const running = p.status?.isRunning ?? false;
  const bar = useRef<HTMLElement>(null);
  useEffect(() => centre_window_buttons(bar.current!), []);
  const marker_hint =
    t("toolbar.markerHint") +
    (m.shortcut?.enabled ? ` — ${t("toolbar.markerShortcut", { accelerator: m.shortcut.accelerator })}` : "");

  return (
    <header ref={bar} className="toolbar" role="toolbar" aria-label={t("toolbar.label")}>
      <span className="tb-group">
        <span className="brand">{t("app.title")}</span>
        <span className={`proxy-state ${running ? "on" : "off"}`} data-testid="proxy-state" role="status">
          <span className="dot" aria-hidden="true" />
          {p.busy ? t("toolbar.starting") : running ? t("toolbar.running") : t("toolbar.stopped")}
          {p.status && <span className="port">{t("toolbar.port", { port: p.status.port })}</span>}
        </span>
        <button
          type="button"
          disabled={p.busy || !p.status}
          onClick={() => void (running ? stop_proxy() : start_proxy())}
          title={`${running ? t("toolbar.stopHint") : t("toolbar.startHint")} (${kKeys.toggleProxy})`}
          aria-keyshortcuts={kKeys.toggleProxy}
          data-testid="proxy-toggle"
        >
          {running ? t("toolbar.stop") : t("toolbar.start")}
        </button>
      </span>
      <span className="tb-group">
        <span className={`recording ${rec.length ? "on" : ""}`} data-testid="recording">
          {rec.length ? t("toolbar.recording", { names: rec.join(", ") }) : t("toolbar.notRecording")}
        </span>
        <RecordingControls />
      </span>
      <WorkspaceSwitcher />
      <span className="spacer" />
      <span className="tb-group tb-list">
        <button
          type="button"
          className="icon-button"
          onClick={() => void add_marker()}
          title={`${t("toolbar.marker")}: ${marker_hint} (${kKeys.marker})`}
          aria-keyshortcuts={kKeys.marker}
          data-testid="add-marker"
        >
          <Icon name="marker" />
          <span className="sr-only">{t("toolbar.marker")}</span>
        </button>
        {m.markers.length > 0 && (
          <Menu
            label={
              <>
                <span aria-hidden="true">{m.markers.length.toLocaleString(language)} ▾</span>
                <span className="sr-only">{t("toolbar.markers", { count: m.markers.length })}</span>
              </>
            }
            title={t("toolbar.markers", { count: m.markers.length })}
            className="markers-menu"
            testid="markers-menu"
          >
            {() =>
              m.markers.map((mk) => (
                <button key={mk.id} type="button" role="menuitem" onClick={() => void remove_marker(mk.id)}>
                  {t("list.removeMarker", { number: mk.number })}
                </button>
              ))
            }
          </Menu>
        )}
        <button
          type="button"
          className="icon-button"
          onClick={onRemove}
          disabled={selected === 0}
          title={`${t("toolbar.remove")}: ${t("toolbar.removeHint")} (${kKeys.remove})`}
          aria-keyshortcuts={kKeys.remove}
          data-testid="remove-selected"
        >
          <Icon name="remove" />
          <span className="sr-only">{t("toolbar.remove")}</span>
        </button>
        <button
          type="button"
          className="icon-button"
          onClick={onClear}
          title={`${t("toolbar.clear")}: ${t("toolbar.clearHint")} (${kKeys.clear})`}
          aria-keyshortcuts={kKeys.clear}
          data-testid="clear"
        >
          <Icon name="clear" />
          <span className="sr-only">{t("toolbar.clear")}</span>
        </button>
        <ToolbarActions onOpenDiff={() => onOpenTool("diff")} />
      </span>
      <Menu label={t("toolbar.tools")} testid="tools-menu">
        {(close) => (
          <>
            {kToolNames.map((tool) => (
              <button
                key={tool}
                type="button"
                role="menuitem"
                onClick={() => {
                  close();
                  onOpenTool(tool);
                }}
              >
                {t(`tools.${tool}` as TextKey)}
              </button>
            ))}
            <RulesAreaItem close={close} />
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                close();
                onOpenSettings();
              }}
            >
              {t("toolbar.settings")}
            </button>
          </>
        )}
      </Menu>
    </header>
  );
}
