// The settings pages of the proxy, the network, appearance, notifications, health, updates and the app.
import { createElement } from "react";
import { ProxyPage } from "./core/ProxyPage";
import type { SettingsSection } from "./sections";

export const core_sections: SettingsSection[] = [
  { id: "proxy", title: "settings.section.proxy", order: 10, render: () => createElement(ProxyPage) },
];
