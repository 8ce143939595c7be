// An open settings window ignores the address it is opened with again, so the main window tells it
// which page to show over this channel (windows of the app share one origin). The last message is
// kept, so a page that mounts because of it still reads what it asked for.
import { Store } from "../../../stores/store";

export interface SettingsMessage {
  section: string;
  client?: string;
  scope?: string | null;
}

const kName = "corvane-settings";

export const settings_request = new Store<SettingsMessage | null>(null);

// Listens while the settings window is open; the answer closes the channel.
export function listen_settings(on: (m: SettingsMessage) => void): () => void {
  if (typeof BroadcastChannel === "undefined") return () => {};
  const ch = new BroadcastChannel(kName);
  ch.addEventListener("message", (e: MessageEvent<SettingsMessage>) => {
    if (typeof e.data?.section !== "string") return;
    settings_request.set(e.data);
    on(e.data);
  });
  return () => ch.close();
}

export function tell_settings(message: SettingsMessage): void {
  if (typeof BroadcastChannel === "undefined") return;
  const ch = new BroadcastChannel(kName);
  ch.postMessage(message);
  ch.close();
}

export function settings_url(message: SettingsMessage): string {
  const q = new URLSearchParams({ settings: "1", section: message.section });
  if (message.client) q.set("client", message.client);
  if (message.scope) q.set("scope", message.scope);
  return `/?${q.toString()}`;
}
