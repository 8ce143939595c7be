// The workspaces and scenarios dialog: the workspace list with rename, switch, export, import and
// delete (after a confirmation naming what goes with it), the picked workspace's rules by tool, and
// its scenarios.
import { useEffect, useState } from "react";
import type { Workspace } from "../../client/generated";
import { useT, type TextKey } from "../../i18n";
import { useStore } from "../../stores/store";
import {
  delete_workspace,
  export_workspace,
  kRuleKinds,
  rename_workspace,
  show_library,
  switch_workspace,
  workspace_loss,
  workspaces,
  type WorkspaceLoss,
} from "../../stores/workspaces";
import { Dialog, Notice, SideList } from "./Dialog";
import { ask_save_path, bundle_file_name, kWorkspaceSuffix } from "./files";
import { WorkspaceImport, useImportFlow } from "./ImportDialog";
import { LibraryView } from "./LibraryView";
import { ScenariosView } from "./ScenariosView";
import { picked_workspace, show_workspace } from "../../stores/scenarios";
import { close_panel, ws_ui, type PanelTab } from "./ui";

const kTabs: PanelTab[] = ["workspaces", "scenarios"];

export function WorkspacesPanel({ tab }: { tab: PanelTab }) {
  const { t } = useT();
  // Opened again, the dialog starts on the active workspace.
  useEffect(() => () => show_workspace(null), []);
  const on_tab_key = (e: React.KeyboardEvent) => {
    const step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    e.preventDefault();
    const next = kTabs[(kTabs.indexOf(tab) + step + kTabs.length) % kTabs.length]!;
    ws_ui.update({ panel: next });
    document.getElementById(`ws-tab-${next}`)?.focus();
  };
  return (
    <Dialog title={t("ws.panelTitle")} onClose={close_panel} className="ws-panel" testid="ws-panel">
      <div className="ws-tabs" role="tablist" onKeyDown={on_tab_key}>
        {kTabs.map((k) => (
          <button
            key={k}
            id={`ws-tab-${k}`}
            type="button"
            role="tab"
            aria-selected={k === tab}
            tabIndex={k === tab ? 0 : -1}
            data-testid={`ws-tab-${k}`}
            onClick={() => ws_ui.update({ panel: k })}
          >
            {t(`ws.tab.${k}` as TextKey)}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-labelledby={`ws-tab-${tab}`} className="ws-tabpanel">
        {tab === "workspaces" ? <WorkspacesTab /> : <ScenariosView />}
      </div>
    </Dialog>
  );
}

function WorkspacesTab() {
  const { t } = useT();
  const { payload } = useStore(workspaces);
  // Kept across the tabs, so the Scenarios tab and back show the same workspace.
  const [picked, set_picked] = useState<string | null>(picked_workspace);
  const [notice, set_notice] = useState<{ kind: "ok" | "error"; text: string } | null>(null);
  const imports = useImportFlow("workspace", (text) => set_notice({ kind: "ok", text }));
  const list = payload?.workspaces ?? [];
  const shown = list.find((w) => w.id === picked) ?? list.find((w) => w.id === payload?.activeId);
  // The Scenarios tab follows the workspace picked here.
  useEffect(() => show_workspace(picked), [picked]);

  return (
    <div className="ws-split">
      <div className="ws-side">
        <div className="ws-actions">
          <button type="button" data-testid="ws-new" onClick={() => ws_ui.update({ creating: true })}>
            {t("ws.new")}
          </button>
          <button type="button" data-testid="ws-import" onClick={() => void imports.start()}>
            {t("ws.import")}
          </button>
        </div>
        <SideList
          items={list}
          label={t("ws.listLabel")}
          testid="ws-list"
          row="ws-row"
          shown={shown}
          pick={set_picked}
          render={(w) => (
            <>
              <span className="ws-name">{w.name}</span>
              {w.id === payload?.activeId && <span className="ws-badge">{t("ws.active")}</span>}
            </>
          )}
        />
        <Notice kind={notice?.kind ?? "ok"} text={notice?.text ?? null} testid="ws-panel-notice" />
      </div>
      {shown && (
        <WorkspaceDetails
          key={shown.id}
          workspace={shown}
          active={shown.id === payload?.activeId}
          onNotice={set_notice}
        />
      )}
      {imports.dialog && <WorkspaceImport flow={imports} onImported={(w) => set_picked(w.id)} />}
    </div>
  );
}

function WorkspaceDetails({
  workspace,
  active,
  onNotice,
}: {
  workspace: Workspace;
  active: boolean;
  onNotice(n: { kind: "ok" | "error"; text: string } | null): void;
}) {
  const { t } = useT();
  const [name, set_name] = useState(workspace.name);
  const [error, set_error] = useState<string | null>(null);
  const [deleting, set_deleting] = useState(false);
  const [busy, set_busy] = useState(false);

  useEffect(() => set_name(workspace.name), [workspace.name]);
  useEffect(() => {
    const off = show_library(workspace.id).catch(() => () => {});
    return () => void off.then((f) => f());
  }, [workspace.id]);

  const act = async (what: () => Promise<{ ok: boolean; error?: string }>) => {
    if (busy) return;
    set_busy(true);
    set_error(null);
    onNotice(null);
    const out = await what();
    set_busy(false);
    if (!out.ok) set_error(out.error ?? null);
  };

  const export_now = () =>
    act(async () => {
      const path = await ask_save_path({
        title: t("ws.exportTitle"),
        defaultPath: bundle_file_name(workspace.name, kWorkspaceSuffix),
        filters: [{ name: t("ws.bundleFilter"), extensions: ["json"] }],
      }).catch((e: unknown) => {
        throw e;
      });
      if (path === null) return { ok: true };
      const out = await export_workspace(workspace.id, path);
      if (out.ok) onNotice({ kind: "ok", text: t("ws.exported", { name: workspace.name, path }) });
      return out;
    });

  return (
    <section className="ws-details" aria-label={workspace.name} data-testid="ws-details">
      <form
        className="ws-row-form"
        onSubmit={(e) => {
          e.preventDefault();
          void act(() => rename_workspace(workspace.id, name));
        }}
      >
        <label>
          {t("ws.name")}
          <input
            data-testid="ws-rename-name"
            value={name}
            onChange={(e) => (set_name(e.target.value), set_error(null))}
          />
        </label>
        <button type="submit" data-testid="ws-rename" disabled={busy || name === workspace.name}>
          {t("ws.rename")}
        </button>
      </form>
      <div className="ws-actions">
        {active ? (
          <span className="ws-badge">{t("ws.isActive")}</span>
        ) : (
          <button
            type="button"
            className="primary"
            data-testid="ws-switch"
            disabled={busy}
            onClick={() => void act(() => switch_workspace(workspace.id))}
          >
            {t("ws.switchTo")}
          </button>
        )}
        <button type="button" data-testid="ws-export" disabled={busy} onClick={() => void export_now()}>
          {t("ws.export")}
        </button>
        <button
          type="button"
          className="danger"
          data-testid="ws-delete"
          disabled={busy}
          onClick={() => set_deleting(true)}
        >
          {t("ws.delete")}
        </button>
      </div>
      <Notice kind="error" text={error} />
      <LibraryView workspace={workspace} />
      {deleting && <DeleteWorkspace workspace={workspace} active={active} onClose={() => set_deleting(false)} />}
    </section>
  );
}

// The confirmation names what goes with the workspace, read from the engine when it opens.
function DeleteWorkspace({ workspace, active, onClose }: { workspace: Workspace; active: boolean; onClose(): void }) {
  const { t } = useT();
  const { payload } = useStore(workspaces);
  const [loss, set_loss] = useState<WorkspaceLoss | null>(null);
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  useEffect(() => {
    let live = true;
    void workspace_loss(workspace.id).then((out) => live && (out.ok ? set_loss(out.value) : set_error(out.error)));
    return () => {
      live = false;
    };
  }, [workspace.id]);
  const next = active ? payload?.workspaces.find((w) => w.id !== workspace.id) : undefined;
  const rule_lines = loss
    ? kRuleKinds
        .filter((k) => loss.rules[k] > 0)
        .map((k) => t("ws.lossRules", { count: loss.rules[k], tool: t(`tools.${k}` as TextKey) }))
    : [];
  const confirm = async () => {
    set_busy(true);
    const out = await delete_workspace(workspace.id);
    set_busy(false);
    if (out.ok) onClose();
    else set_error(out.error);
  };
  return (
    <Dialog title={t("ws.deleteTitle", { name: workspace.name })} onClose={onClose} testid="ws-delete-dialog">
      {loss && (
        <div className="ws-stack" data-testid="ws-loss">
          <p>{t("ws.lossIntro")}</p>
          <ul>
            <li>{t("ws.lossScenarios", { count: loss.scenarios.length, names: loss.scenarios.join(", ") })}</li>
            {rule_lines.length ? rule_lines.map((l) => <li key={l}>{l}</li>) : <li>{t("ws.lossNoRules")}</li>}
          </ul>
          {next && <p>{t("ws.lossNext", { name: next.name })}</p>}
          <p className="ws-warn">{t("ws.lossFinal")}</p>
        </div>
      )}
      <Notice kind="error" text={error} />
      <div className="ws-actions">
        <button
          type="button"
          className="danger"
          data-testid="ws-delete-confirm"
          disabled={!loss || busy}
          onClick={() => void confirm()}
        >
          {t("ws.deleteConfirm")}
        </button>
        <button type="button" data-autofocus onClick={onClose}>
          {t("ws.cancel")}
        </button>
      </div>
    </Dialog>
  );
}
