// The shell's file pickers and text files, for bundles. The shell confines its file commands to the
// home folder and the data directory; the engine reads and writes workspace bundles itself.
import { dialog_open, fs_read_file, type OpenDialogOptions } from "../../client/shell_files";

export {
  dialog_save as ask_save_path,
  fs_read_text_file as read_text_file,
  fs_write_text_file as write_text_file,
} from "../../client/shell_files";

// The chosen file, or null when the user cancelled.
export function ask_open_path(options: Pick<OpenDialogOptions, "title" | "filters">): Promise<string | null> {
  return dialog_open({ ...options, multiple: false, directory: false });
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
  const bytes = await fs_read_file(path);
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
