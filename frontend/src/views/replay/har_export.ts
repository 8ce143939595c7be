// HAR export: the shell's save dialog picks the path, then the engine writes the file.
import { invoke } from "../../client";
import { shell_client } from "../../client/transport";
import { filter } from "../../stores/filter";
import { selection } from "../../stores/selection";
import { traffic } from "../../stores/traffic";

export interface SaveDialogOptions {
  title: string;
  defaultPath: string;
  filters: { name: string; extensions: string[] }[];
}

// The chosen path, or null when the user cancelled.
export async function ask_save_path(options: SaveDialogOptions): Promise<string | null> {
  const chosen = await shell_client().invoke("plugin:dialog|save", { options });
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

// The selected exchanges, or with none selected every exchange the list shows, in capture order.
export function har_export_ids(): string[] {
  const picked = selection.get().selected;
  const matches = filter.get().matches;
  const out: string[] = [];
  for (const row of traffic.rows) {
    if (picked.size ? picked.has(row.id) : matches === null || matches.has(row.id)) out.push(row.id);
  }
  return out;
}

export function default_har_name(now = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `corvane-${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}-${p(now.getHours())}${p(now.getMinutes())}${p(now.getSeconds())}.har`;
}

// Whether the toolbar's export hides sensitive data: on unless the user turned it off here.
const kSanitizeKey = "corvane.har.sanitize";

export function load_sanitize(): boolean {
  try {
    return localStorage.getItem(kSanitizeKey) !== "false";
  } catch {
    return true;
  }
}

export function save_sanitize(on: boolean): void {
  try {
    localStorage.setItem(kSanitizeKey, String(on));
  } catch {
    // kept for this window only
  }
}

export async function export_har(ids: string[], path: string, sanitize: boolean): Promise<number> {
  return (await invoke("export_requests_har", { requestIds: ids, path, options: { sanitize } })).entryCount;
}
