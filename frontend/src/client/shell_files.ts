// The shell's own file commands (its dialog and file-system plugins), one typed call each. The shell
// confines its file commands to the home folder and the data directory. A file's answer of the
// wrong shape is refused under the command's name rather than handed on as if it were right.
import { EngineError } from "./errors";
import { shell_client } from "./transport";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title: string;
  filters: FileFilter[];
  multiple?: boolean;
  directory?: boolean;
}

export interface SaveDialogOptions {
  title: string;
  defaultPath: string;
  filters: FileFilter[];
}

function wrong_answer(command: string): EngineError {
  return new EngineError(command, `${command} answered in a form the page does not know`, undefined, null);
}

// A dialog's refusal reaches the caller as the shell gave it.
async function dialog(command: string, options: unknown): Promise<unknown> {
  return shell_client().invoke(command, { options });
}

async function file_command(command: string, args: unknown): Promise<unknown> {
  try {
    return await shell_client().invoke(command, args);
  } catch (e) {
    throw EngineError.from(command, e);
  }
}

// The one file chosen, or null when the user cancelled.
export async function dialog_open(options: OpenDialogOptions): Promise<string | null> {
  const chosen = await dialog("plugin:dialog|open", options);
  return picked_path(Array.isArray(chosen) ? chosen[0] : chosen);
}

// The path chosen, or null when the user cancelled.
export async function dialog_save(options: SaveDialogOptions): Promise<string | null> {
  return picked_path(await dialog("plugin:dialog|save", options));
}

// A dialog answers null, or an empty path, when the user cancelled.
function picked_path(chosen: unknown): string | null {
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

export async function fs_write_text_file(path: string, contents: string): Promise<void> {
  await file_command("plugin:fs|write_text_file", { path, contents });
}

export async function fs_read_text_file(path: string): Promise<string> {
  const text = await file_command("plugin:fs|read_text_file", { path });
  if (typeof text !== "string") throw wrong_answer("plugin:fs|read_text_file");
  return text;
}

// The file's bytes: the shell answers an array of byte values.
export async function fs_read_file(path: string): Promise<number[]> {
  const bytes = await file_command("plugin:fs|read_file", { path });
  if (!Array.isArray(bytes)) throw wrong_answer("plugin:fs|read_file");
  return bytes;
}
