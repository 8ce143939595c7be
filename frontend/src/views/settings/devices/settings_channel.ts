// An open settings window ignores the address it is opened with again, so the main window tells it
// which page to show over this channel (windows of the app share one origin).
export interface SettingsMessage {
  section: string;
  client?: string;
  scope?: string | null;
}

const kName = "corvane-settings";

export function settings_channel(): BroadcastChannel | null {
  return typeof BroadcastChannel === "undefined" ? null : new BroadcastChannel(kName);
}

export function tell_settings(message: SettingsMessage): void {
  const ch = settings_channel();
  ch?.postMessage(message);
  ch?.close();
}

export function settings_url(message: SettingsMessage): string {
  const q = new URLSearchParams({ settings: "1", section: message.section });
  if (message.client) q.set("client", message.client);
  if (message.scope) q.set("scope", message.scope);
  return `/?${q.toString()}`;
}
