// The settings pages of the proxy, the network, appearance, notifications, health, updates and the app.
import type { SettingsSection } from "./sections";

export const core_sections: SettingsSection[] = [];
