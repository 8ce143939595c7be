// The switcher in the toolbar, always in view: the active workspace and its active scenario, each a
// menu to switch, a refused switch shown with the engine's reason, and the dialogs it opens.
import { useEffect, useState } from "react";
import { Icon } from "../../components/Icon";
import { key_matches } from "../../components/keys";
import { Menu } from "../../components/Menu";
import { useT } from "../../i18n";
import { active_scenario, connect_scenarios, scenarios } from "../../stores/scenarios";
import { useStore } from "../../stores/store";
import { connect_workspaces, create_workspace, switch_workspace, workspaces } from "../../stores/workspaces";
import { ActivationDialog } from "./ActivationDialog";
import { FormDialog } from "./Dialog";
import { WorkspacesPanel } from "./WorkspacesPanel";
import { open_panel, preview_activation_of, ws_ui } from "./ui";
import "./workspaces.css";

export const kWorkspaceKeys = { panel: "Control+Shift+Y" } as const;

export function WorkspaceSwitcher() {
  const { t } = useT();
  const ws = useStore(workspaces);
  const sc = useStore(scenarios);
  const ui = useStore(ws_ui);
  const [switching, set_switching] = useState(false);

  useEffect(() => {
    let gone = false;
    const offs: Promise<() => void>[] = [connect_workspaces().catch(() => () => {})];
    // The scenarios follow the active workspace once the registry is known.
    offs.push(offs[0]!.then(() => (gone ? () => {} : connect_scenarios().catch(() => () => {}))));
    const on_key = (e: KeyboardEvent) => {
      if (key_matches(e, kWorkspaceKeys.panel)) {
        e.preventDefault();
        ws_ui.update({ panel: ws_ui.get().panel ? null : "workspaces" });
      }
    };
    window.addEventListener("keydown", on_key);
    return () => {
      gone = true;
      window.removeEventListener("keydown", on_key);
      offs.forEach((p) => void p.then((off) => off()));
    };
  }, []);

  const p = ws.payload;
  const active = p?.workspaces.find((w) => w.id === p.activeId);
  const scenario = active_scenario(sc);

  const pick_workspace = async (id: string) => {
    if (id === p?.activeId || switching) return;
    set_switching(true);
    await switch_workspace(id, true);
    set_switching(false);
  };

  return (
    <div className="ws-switcher" data-testid="ws-switcher">
      <Menu
        label={
          <>
            <Icon name="workspace" />
            <span className="sr-only">{t("ws.workspace")} </span>
            <span data-testid="ws-active-name">{active?.name ?? "…"}</span>
          </>
        }
        title={`${t("ws.workspace")}: ${active?.name ?? "…"} — ${t("ws.switchHint")}`}
        testid="ws-menu"
      >
        {(close) => (
          <>
            {p?.workspaces.map((w) => (
              <button
                key={w.id}
                type="button"
                role="menuitem"
                aria-current={w.id === p.activeId ? "true" : undefined}
                data-testid="ws-menu-item"
                onClick={() => {
                  close();
                  void pick_workspace(w.id);
                }}
              >
                <span className="ws-check" aria-hidden="true">
                  {w.id === p.activeId ? "✓" : ""}
                </span>
                {w.name}
              </button>
            ))}
            <hr />
            <button
              type="button"
              role="menuitem"
              data-testid="ws-menu-new"
              onClick={() => {
                close();
                ws_ui.update({ creating: true });
              }}
            >
              {t("ws.new")}
            </button>
            <button
              type="button"
              role="menuitem"
              aria-keyshortcuts={kWorkspaceKeys.panel}
              data-testid="ws-menu-manage"
              onClick={() => {
                close();
                open_panel("workspaces");
              }}
            >
              {t("ws.manage")}
            </button>
          </>
        )}
      </Menu>
      <Menu
        label={
          <>
            <Icon name="scenario" />
            <span className="sr-only">{t("sc.scenario")} </span>
            <span data-testid="sc-active-name">{scenario?.name ?? "…"}</span>
          </>
        }
        title={`${t("sc.scenario")}: ${scenario?.name ?? "…"} — ${t("sc.switchHint")}`}
        testid="sc-menu"
      >
        {(close) => (
          <>
            {sc.registry?.scenarios.map((s) => (
              <button
                key={s.id}
                type="button"
                role="menuitem"
                aria-current={s.id === sc.registry?.activeScenarioId ? "true" : undefined}
                data-testid="sc-menu-item"
                onClick={() => {
                  close();
                  // The preview comes first; activation is confirmed from it.
                  if (s.id !== sc.registry?.activeScenarioId) preview_activation_of(sc.workspace_id, s.id);
                }}
              >
                <span className="ws-check" aria-hidden="true">
                  {s.id === sc.registry?.activeScenarioId ? "✓" : ""}
                </span>
                {s.name}
              </button>
            ))}
            <hr />
            <button
              type="button"
              role="menuitem"
              data-testid="sc-menu-manage"
              onClick={() => {
                close();
                open_panel("scenarios");
              }}
            >
              {t("sc.manage")}
            </button>
          </>
        )}
      </Menu>
      {ws.switch_failed && (
        <span className="ws-failed" role="alert" data-testid="ws-switch-failed">
          {t("ws.switchFailed", { message: ws.switch_failed })}
          <button
            type="button"
            className="link"
            aria-label={t("ws.dismiss")}
            onClick={() => workspaces.update({ switch_failed: null })}
          >
            ×
          </button>
        </span>
      )}
      {sc.switch_failed && (
        <span className="ws-failed" role="alert" data-testid="sc-switch-failed">
          {t("sc.switchFailed", { message: sc.switch_failed })}
          <button
            type="button"
            className="link"
            aria-label={t("ws.dismiss")}
            onClick={() => scenarios.update({ switch_failed: null })}
          >
            ×
          </button>
        </span>
      )}
      {ui.creating && <NewWorkspaceDialog onClose={() => ws_ui.update({ creating: false })} />}
      {ui.panel && <WorkspacesPanel tab={ui.panel} />}
      {ui.activation && (
        <ActivationDialog
          workspaceId={ui.activation.workspace}
          scenarioId={ui.activation.scenario}
          onClose={() => preview_activation_of(null, null)}
        />
      )}
    </div>
  );
}

// A new workspace is made active at once by the engine: it starts with no rules and every tool off.
export function NewWorkspaceDialog({ onClose }: { onClose(): void }) {
  const { t } = useT();
  const [name, set_name] = useState("");
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const submit = async () => {
    if (busy) return;
    set_busy(true);
    const out = await create_workspace(name);
    set_busy(false);
    if (out.ok) onClose();
    else set_error(out.error);
  };
  return (
    <FormDialog
      title={t("ws.newTitle")}
      onClose={onClose}
      testid="ws-new-dialog"
      onSubmit={submit}
      submit={t("ws.create")}
      submitTestid="ws-new-create"
      busy={busy}
      error={error}
    >
      <label>
        {t("ws.name")}
        <input data-testid="ws-new-name" value={name} onChange={(e) => (set_name(e.target.value), set_error(null))} />
      </label>
      <p className="muted">{t("ws.newHint")}</p>
    </FormDialog>
  );
}
