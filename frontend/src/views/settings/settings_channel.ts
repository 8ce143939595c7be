// How the main window opens the settings at a section: the settings window (created, or brought
// forward) is told the section over a channel both pages share, since an open window keeps its
// address. Where the shell opens no window (a browser, the test host), the settings show inside
// the main window instead.
import { invoke } from "../../client";
import { Store } from "../../stores/store";
import { settings_window_options } from "../route";

type Message = { type: "section"; section: string | null; extra?: Record<string, string> } | { type: "ready" };

const kChannel = "corvane-settings";
// A window opened for a request announces itself when its page has loaded; the request is
// repeated to it if it is this recent.
const kPendingMs = 10_000;

function channel(): BroadcastChannel | null {
  return typeof BroadcastChannel === "undefined" ? null : new BroadcastChannel(kChannel);
}

// The settings shown inside the main window, and at which section.
export const settings_overlay = new Store<{ open: boolean; section: string | null }>({ open: false, section: null });

export const close_settings_overlay = () => settings_overlay.update({ open: false });

// What the link that opened the settings said beyond the section (the MCP client and scope of a
// "connectMcpClient" link), for the page it opened; replaced by each request.
export const settings_link_params = new Store<Record<string, string>>({});

export function link_params_from(search: string): Record<string, string> {
  const q = new URLSearchParams(search);
  const out: Record<string, string> = {};
  for (const [k, v] of q) if (k !== "settings" && k !== "section") out[k] = v;
  return out;
}

export function settings_url(section: string | null, extra: Record<string, string> = {}): string {
  const q = new URLSearchParams({ settings: "1" });
  if (section) q.set("section", section);
  for (const [k, v] of Object.entries(extra)) q.set(k, v);
  return `/?${q.toString()}`;
}

let pending: { section: string | null; extra: Record<string, string>; at: number } | null = null;
let listening: BroadcastChannel | null = null;

function post(m: Message): void {
  const c = channel();
  c?.postMessage(m);
  c?.close();
}

// The main window's side: answer a settings window that has just loaded.
function listen_for_ready(): void {
  if (listening) return;
  listening = channel();
  if (!listening) return;
  listening.onmessage = (e: MessageEvent<Message>) => {
    if (e.data?.type === "ready" && pending && Date.now() - pending.at < kPendingMs)
      post({ type: "section", section: pending.section, extra: pending.extra });
  };
}

// `extra` goes into the window's address for the page to read (the MCP client a link names).
export async function open_settings_at(
  section: string | null,
  title: string,
  extra: Record<string, string> = {},
): Promise<void> {
  listen_for_ready();
  pending = { section, extra, at: Date.now() };
  post({ type: "section", section, extra });
  const options = { ...settings_window_options(title), url: settings_url(section, extra) };
  try {
    await invoke("open_tool_window", { options });
    await invoke("show_tool_window", { label: options.label });
  } catch {
    // No window can open here: the settings come into this window.
    pending = null;
    settings_link_params.set(extra);
    settings_overlay.set({ open: true, section });
  }
}

// The settings window's side.
export function on_section_request(
  handler: (section: string | null, extra: Record<string, string>) => void,
): () => void {
  const c = channel();
  if (!c) return () => {};
  c.onmessage = (e: MessageEvent<Message>) => {
    if (e.data?.type === "section") handler(e.data.section, e.data.extra ?? {});
  };
  return () => c.close();
}

export const announce_ready = () => post({ type: "ready" });
