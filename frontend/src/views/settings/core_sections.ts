// The settings pages of the proxy, the network, appearance, notifications, health, updates and the app.
import { createElement } from "react";
import { AboutPage } from "./core/AboutPage";
import { AdvancedPage } from "./core/AdvancedPage";
import { AppearancePage } from "./core/AppearancePage";
import { HealthPage } from "./core/HealthPage";
import { NetworkPage } from "./core/NetworkPage";
import { NotificationsPage } from "./core/NotificationsPage";
import { ProxyPage } from "./core/ProxyPage";
import { UpdatesPage } from "./core/UpdatesPage";
import type { SettingsSection } from "./sections";

export const core_sections: SettingsSection[] = [
  { id: "proxy", title: "settings.section.proxy", order: 10, render: () => createElement(ProxyPage) },
  { id: "network", title: "settings.section.network", order: 20, render: () => createElement(NetworkPage) },
  { id: "appearance", title: "settings.section.appearance", order: 60, render: () => createElement(AppearancePage) },
  {
    id: "notifications",
    title: "settings.section.notifications",
    order: 70,
    render: () => createElement(NotificationsPage),
  },
  { id: "health", title: "settings.section.health", order: 80, render: () => createElement(HealthPage) },
  { id: "updates", title: "settings.section.updates", order: 90, render: () => createElement(UpdatesPage) },
  { id: "advanced", title: "settings.section.advanced", order: 100, render: () => createElement(AdvancedPage) },
  { id: "about", title: "settings.section.about", order: 110, render: () => createElement(AboutPage) },
];
