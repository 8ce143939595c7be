// The settings pages of the proxy, the network, appearance, notifications, health, updates and the app.
import { createElement } from "react";
import { HealthPage } from "./core/HealthPage";
import { NetworkPage } from "./core/NetworkPage";
import { ProxyPage } from "./core/ProxyPage";
import type { SettingsSection } from "./sections";

export const core_sections: SettingsSection[] = [
  { id: "health", title: "settings.section.health", order: 80, render: () => createElement(HealthPage) },
  { id: "proxy", title: "settings.section.proxy", order: 10, render: () => createElement(ProxyPage) },
  { id: "network", title: "settings.section.network", order: 20, render: () => createElement(NetworkPage) },
];
