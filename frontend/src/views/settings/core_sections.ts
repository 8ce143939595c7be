// The settings pages of the proxy, the network, appearance, notifications, health, updates and the app.
import { createElement } from "react";
import { AppearancePage } from "./core/AppearancePage";
import { HealthPage } from "./core/HealthPage";
import { NetworkPage } from "./core/NetworkPage";
import { NotificationsPage } from "./core/NotificationsPage";
import { ProxyPage } from "./core/ProxyPage";
import type { SettingsSection } from "./sections";

export const core_sections: SettingsSection[] = [
  { id: "appearance", title: "settings.section.appearance", order: 60, render: () => createElement(AppearancePage) },
  { id: "notifications", title: "settings.section.notifications", order: 70, render: () => createElement(NotificationsPage) },
  { id: "health", title: "settings.section.health", order: 80, render: () => createElement(HealthPage) },
  { id: "proxy", title: "settings.section.proxy", order: 10, render: () => createElement(ProxyPage) },
  { id: "network", title: "settings.section.network", order: 20, render: () => createElement(NetworkPage) },
];
