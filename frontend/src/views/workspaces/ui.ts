// Which of the workspace dialogs is open; the switcher in the toolbar renders them.
import { Store } from "../../stores/store";

export type PanelTab = "workspaces" | "scenarios";

export interface WorkspaceUi {
  panel: PanelTab | null;
  // The scenario whose activation is being previewed, and its workspace.
  activation: { workspace: string; scenario: string } | null;
  creating: boolean;
}

export const ws_ui = new Store<WorkspaceUi>({ panel: null, activation: null, creating: false });

export const open_panel = (tab: PanelTab) => ws_ui.update({ panel: tab });
export const close_panel = () => ws_ui.update({ panel: null });
export const preview_activation_of = (workspace: string | null, scenario: string | null) =>
  ws_ui.update({ activation: workspace && scenario ? { workspace, scenario } : null });
