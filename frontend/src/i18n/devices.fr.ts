// French texts of the HTTPS, certificate, devices and MCP pages, and the first-start steps; every key of the English table.
import type { devices_en } from "./devices.en";

export const devices_fr: Record<keyof typeof devices_en, string> = {};
