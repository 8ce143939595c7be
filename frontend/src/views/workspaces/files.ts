// The shell's file pickers and text files, for bundles. The shell confines its file commands to the
// home folder and the data directory; the engine reads and writes workspace bundles itself.
import { shell_client } from "../../client/transport";
import { EngineError } from "../../client";
import { ask_save_path, type SaveDialogOptions } from "../replay/har_export";

export { ask_save_path };
export type { SaveDialogOptions };

export interface OpenDialogOptions {
  title: string;
  filters: { name: string; extensions: string[] }[];
}

// The chosen file, or null when the user cancelled.
export async function ask_open_path(options: OpenDialogOptions): Promise<string | null> {
  const chosen = await shell_client().invoke("plugin:dialog|open", { options: { ...options, multiple: false, directory: false } });
  if (Array.isArray(chosen)) return typeof chosen[0] === "string" ? chosen[0] : null;
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

export async function write_text_file(path: string, contents: string): Promise<void> {
  try {
    await shell_client().invoke("plugin:fs|write_text_file", { path, contents });
  } catch (e) {
    throw EngineError.from("plugin:fs|write_text_file", e);
  }
}

export async function read_text_file(path: string): Promise<string> {
  try {
    return (await shell_client().invoke("plugin:fs|read_text_file", { path })) as string;
  } catch (e) {
    throw EngineError.from("plugin:fs|read_text_file", e);
  }
}

// A file name from a workspace or scenario name: letters, digits, dots, dashes and underscores kept.
export function bundle_file_name(name: string, suffix: string): string {
  const base = name
    .normalize("NFKD")
    .replace(/[^\w.-]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 80);
  return `${base || "bundle"}${suffix}`;
}

export const kWorkspaceSuffix = ".corvane-workspace.json";
export const kScenarioSuffix = ".corvane-scenario.json";
