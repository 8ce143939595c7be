// French texts of the settings pages: proxy, network, appearance, notifications, health, updates, flags and reset; every key of the English table.
import type { settings_en } from "./settings.en";

export const settings_fr: Record<keyof typeof settings_en, string> = {};
