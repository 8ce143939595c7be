// The settings pages of HTTPS interception and the root CA, devices, and the MCP server.
import type { SettingsSection } from "./sections";

export const device_sections: SettingsSection[] = [];
