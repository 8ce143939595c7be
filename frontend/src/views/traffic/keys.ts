// The main window's keys: the handlers match these accelerators, and the keys' help lists them,
// so the help cannot name a key the window does not have.
import type { TextKey } from "../../i18n";
export { key_matches } from "../../components/keys";
import { kSendKey } from "../../components/keys";
import { kInspectorKeys } from "../inspector/Inspector";
import { kPausedKey } from "../live/LiveEditor";
import { kSettingsKey } from "../settings/core/InMainWindow";
import { kWorkspaceKeys } from "../workspaces/WorkspaceSwitcher";
import { kReplayKeys } from "../replay/ToolbarActions";
import { kRulesKey } from "../rules/RulesPanel";
import { kSessionKeys } from "../sessions/ui";
import { kRowMenuKeys } from "./row_menu";
import { kKeys } from "./Toolbar";

export const kHelpKeys = ["?", "F1"] as const;

export interface KeyHelp {
  keys: readonly string[];
  text: TextKey;
}

export const kKeyHelp: readonly { title: TextKey; keys: readonly KeyHelp[] }[] = [
  {
    title: "keys.window",
    keys: [
      { keys: [kKeys.toggleProxy], text: "keys.toggleProxy" },
      { keys: [kKeys.filter, "/"], text: "keys.filter" },
      { keys: [kKeys.marker], text: "keys.marker" },
      { keys: [kKeys.clear], text: "keys.clear" },
      { keys: [kReplayKeys.compare], text: "keys.compare" },
      { keys: [kReplayKeys.exportHar], text: "keys.exportHar" },
      { keys: [kSessionKeys.record], text: "keys.record" },
      { keys: [kSessionKeys.save], text: "keys.save" },
      { keys: [kSessionKeys.panel], text: "keys.sessions" },
      { keys: [kRulesKey], text: "keys.rules" },
      { keys: [kWorkspaceKeys.panel], text: "keys.workspaces" },
      { keys: [kPausedKey], text: "keys.paused" },
      { keys: [kSettingsKey], text: "keys.settings" },
      { keys: ["F6", "Shift+F6"], text: "keys.regions" },
      { keys: kHelpKeys, text: "keys.help" },
    ],
  },
  {
    title: "keys.list",
    keys: [
      { keys: ["ArrowUp", "ArrowDown"], text: "keys.move" },
      { keys: ["PageUp", "PageDown", "Home", "End"], text: "keys.jump" },
      { keys: ["Shift+ArrowUp", "Shift+ArrowDown"], text: "keys.extend" },
      { keys: ["Control+A"], text: "keys.selectAll" },
      { keys: ["Space"], text: "keys.toggle" },
      { keys: ["Escape"], text: "keys.clearSelection" },
      { keys: [kKeys.remove, "Backspace"], text: "keys.remove" },
      { keys: ["ArrowDown"], text: "keys.fromFilter" },
      { keys: kRowMenuKeys, text: "keys.rowMenu" },
      { keys: kRowMenuKeys, text: "keys.headerMenu" },
    ],
  },
  {
    title: "keys.pane",
    keys: [
      { keys: kInspectorKeys.next, text: "keys.nextTab" },
      { keys: kInspectorKeys.previous, text: "keys.previousTab" },
      { keys: ["ArrowLeft", "ArrowRight"], text: "keys.tabArrows" },
      { keys: [kInspectorKeys.copyUrl], text: "keys.copyUrl" },
      { keys: [kSendKey], text: "keys.send" },
    ],
  },
  {
    title: "keys.splitters",
    keys: [
      { keys: ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"], text: "keys.splitterMove" },
      { keys: ["Home"], text: "keys.splitterReset" },
    ],
  },
];
