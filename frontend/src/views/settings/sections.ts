// The settings window's pages. Each area of the page brings its own list; the window shows them all,
// ordered by `order`, and "/?settings=1&section={id}" opens one.
import type { ReactNode } from "react";
import type { TextKey } from "../../i18n";
import { core_sections } from "./core_sections";
import { device_sections } from "./device_sections";

export interface SettingsSection {
  id: string;
  title: TextKey;
  order: number;
  render: () => ReactNode;
}

export function settings_sections(): SettingsSection[] {
  return [...core_sections, ...device_sections].sort((a, b) => a.order - b.order);
}
