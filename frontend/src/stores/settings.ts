// The settings pages' state: LAN access, network settings, the marker shortcut, notifications, the
// tray icon. Each value comes from its command's answer or its event; nothing is guessed locally.
import { EngineError, invoke, listen } from "../client";
import type { MarkerShortcutState, NetworkConfig, NetworkConfigInput } from "../client/generated";
import { Follow } from "./follow";
import { Store } from "./store";

export type { MarkerShortcutState, NetworkConfig, NetworkConfigInput };

export type NetworkField = "host" | "port" | "username" | "password" | "noProxyHosts" | "form";

// Which field an engine refusal of the network settings is about, from its sentence.
export function network_error_field(message: string): NetworkField {
  const m = message.toLowerCase();
  if (m.startsWith("parent proxy host")) return "host";
  if (m.startsWith("parent proxy port")) return "port";
  if (m.startsWith("parent proxy username and password")) return "password";
  if (m.startsWith("parent proxy username")) return "username";
  if (m.startsWith("parent proxy password")) return "password";
  if (m.startsWith("no_proxy hosts")) return "noProxyHosts";
  return "form";
}

// The no-proxy list as typed: one host a line or comma-separated; blank lines between are kept so
// the engine judges them, but a trailing newline is not an entry.
export function parse_host_list(text: string): string[] {
  const trimmed = text.replace(/[\r\n]+$/, "");
  if (trimmed.trim() === "") return [];
  return trimmed.split(/\r?\n|,/);
}

export interface SettingsState {
  allowLan: boolean | null;
  localIp: string | null;
  network: NetworkConfig | null;
  shortcut: MarkerShortcutState | null;
  permission: string | null;
  // Why the permission cannot be read here, in the shell's words.
  permissionError: string | null;
  trayVisible: boolean | null;
}

export const settings = new Store<SettingsState>({
  allowLan: null,
  localIp: null,
  network: null,
  shortcut: null,
  permission: null,
  permissionError: null,
  trayVisible: null,
});

async function settle<T>(p: Promise<T>): Promise<T | null> {
  try {
    return await p;
  } catch {
    return null;
  }
}

// What the pages read at open. A value a host cannot give (no desktop state, no notification
// centre) stays null and its control says so.
export async function connect_settings(): Promise<() => void> {
  const f = new Follow();
  const off = await listen(
    "marker-shortcut:updated",
    f.on((shortcut) => settings.update({ shortcut })),
  );
  const [allowLan, localIp, network, shortcut, appearance] = await Promise.all([
    settle(invoke("get_allow_lan")),
    settle(invoke("get_local_ip")),
    settle(invoke("get_network_config")),
    settle(invoke("get_marker_shortcut")),
    settle(invoke("get_appearance_settings")),
  ]);
  f.loaded(() =>
    settings.update({ allowLan, localIp, network, shortcut, trayVisible: appearance?.trayIconVisible ?? null }),
  );
  void refresh_permission();
  return off;
}

// What `permissionError` holds when this build has no notification permission to read.
export const kUnavailable = "";

export async function refresh_permission(): Promise<void> {
  try {
    const p = await invoke("get_notification_permission");
    settings.update({ permission: typeof p === "string" ? p : null, permissionError: null });
  } catch (e) {
    const error = EngineError.from("get_notification_permission", e);
    settings.update({ permission: null, permissionError: error.unavailable ? kUnavailable : error.message });
  }
}

export async function request_permission(): Promise<void> {
  const p = await invoke("request_notification_permission");
  settings.update({ permission: typeof p === "string" ? p : null, permissionError: null });
}

export async function set_allow_lan(allow: boolean): Promise<void> {
  await invoke("set_allow_lan", { allow });
  settings.update({ allowLan: await invoke("get_allow_lan") });
}

// Stores the settings; the engine's sentence comes back with the field it is about.
export async function save_network(
  config: NetworkConfigInput,
): Promise<{ field: NetworkField; message: string } | null> {
  try {
    await invoke("set_network_config", { config });
  } catch (e) {
    const err = EngineError.from("set_network_config", e);
    return { field: network_error_field(err.message), message: err.message };
  }
  settings.update({ network: await invoke("get_network_config") });
  return null;
}

// The refusal comes back in the shell's words.
export async function set_marker_shortcut(enabled: boolean, accelerator: string): Promise<string | null> {
  try {
    settings.update({ shortcut: await invoke("set_marker_shortcut", { enabled, accelerator }) });
    return null;
  } catch (e) {
    return shortcut_error_text(e instanceof EngineError ? e.raw : e);
  }
}

export async function set_tray_visible(visible: boolean): Promise<void> {
  await invoke("set_tray_icon_visible", { visible });
  settings.update({ trayVisible: (await invoke("get_appearance_settings")).trayIconVisible });
}

// The shortcut as the engine reads it, from a key press: modifiers in the system's order, then the
// key's code. A press of a modifier alone gives null (the recorder keeps listening).
export function accelerator_from_key(e: {
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  code: string;
}): string | null {
  if (!e.code || /^(Shift|Control|Alt|Meta|OS)(Left|Right)?$/.test(e.code)) return null;
  const parts: string[] = [];
  if (e.shiftKey) parts.push("shift");
  if (e.ctrlKey) parts.push("control");
  if (e.altKey) parts.push("alt");
  if (e.metaKey) parts.push("super");
  parts.push(e.code);
  return parts.join("+");
}

// The shortcut refusals in the shell's words ({"type", "message"?}).
export function shortcut_error_text(raw: unknown): string {
  const e = raw as { type?: string; message?: string } | null;
  switch (e?.type) {
    case "invalid":
      return `Invalid shortcut: ${e.message ?? ""}`;
    case "tooFewModifiers":
      return "A global shortcut needs at least 2 modifier keys";
    case "unavailable":
      return "The system refused this shortcut; another app may already use it";
    case "releaseFailed":
      return "The system did not release the current shortcut";
    case "notReady":
      return "Global shortcuts are not available yet";
  }
  return EngineError.from("set_marker_shortcut", raw).message;
}

// "shift+alt+super+KeyM" as a person reads it: "Shift+Alt+Super+M".
export function accelerator_label(acc: string): string {
  const names: Record<string, string> = {
    shift: "Shift",
    control: "Ctrl",
    ctrl: "Ctrl",
    alt: "Alt",
    option: "Alt",
    super: "Super",
    cmd: "Super",
    command: "Super",
  };
  return acc
    .split("+")
    .map((p) => p.trim())
    .map((p) => names[p.toLowerCase()] ?? p.replace(/^Key([A-Z])$/, "$1").replace(/^Digit(\d)$/, "$1"))
    .join("+");
}
