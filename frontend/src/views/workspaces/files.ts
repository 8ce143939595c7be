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

// A file's bytes through the shell, as Base64 for the engine (the shell answers an array of byte values).
export async function read_file_base64(path: string): Promise<string> {
  let bytes: number[];
  try {
    bytes = (await shell_client().invoke("plugin:fs|read_file", { path })) as number[];
  } catch (e) {
    throw EngineError.from("plugin:fs|read_file", e);
  }
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.slice(i, i + 0x8000));
  return btoa(text);
}

export function file_name(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

// The extension after the last dot of the file name, without the dot; none for a name without one.
export function extension_of(path: string): string | null {
  const name = file_name(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1) : null;
}
