// The settings pages of HTTPS interception and the root CA, devices, and the MCP server.
import { createElement } from "react";
import type { SettingsSection } from "./sections";
import { DevicesPage } from "./devices/DevicesPage";
import { HttpsPage } from "./devices/HttpsPage";
import { McpPage } from "./devices/McpPage";

export const device_sections: SettingsSection[] = [
  { id: "https", title: "https.title", order: 30, render: () => createElement(HttpsPage) },
  { id: "devices", title: "devices.title", order: 40, render: () => createElement(DevicesPage) },
  { id: "mcp", title: "mcp.title", order: 50, render: () => createElement(McpPage) },
];
