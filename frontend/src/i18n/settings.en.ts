// English texts of the settings pages: proxy, network, appearance, notifications, health, updates, flags and reset.
export const settings_en = {} as const;
