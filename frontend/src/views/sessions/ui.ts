// What the sessions area shows: the window's own view state, not the engine's.
import { Store } from "../../stores/store";

export type SessionsTab = "sessions" | "saved";
export type Take = "new" | "existingAndNew" | "existing" | "selection";

export interface SessionsUi {
  open: boolean;
  tab: SessionsTab;
  // The new-session form, open with what it takes first.
  creating: Take | null;
}

export const sessions_ui = new Store<SessionsUi>({ open: false, tab: "sessions", creating: null });

export const kSessionKeys = {
  panel: "Control+Shift+S",
  record: "Control+Shift+R",
  save: "Control+S",
} as const;

export function show_tab(tab: SessionsTab): void {
  sessions_ui.update({ open: true, tab });
}

export function toggle_panel(): void {
  sessions_ui.update({ open: !sessions_ui.get().open });
}

export function start_new_session(take: Take): void {
  sessions_ui.update({ open: true, tab: "sessions", creating: take });
}

export function default_session_name(now = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())} ${p(now.getHours())}:${p(now.getMinutes())}`;
}

// A file name made from the session's name: the characters file systems refuse become "-".
export function har_file_name(name: string): string {
  const base = name
    // eslint-disable-next-line no-control-regex -- control characters are among those refused
    .replace(/[\\/:*?"<>|\u0000-\u001f]+/g, "-")
    .replace(/^[\s.]+|[\s.]+$/g, "")
    .slice(0, 100);
  return `${base || "session"}.har`;
}
