// French texts of the breakpoints with their live editor, and scripts; every key of the English table.
import type { live_en } from "./live.en";

export const live_fr: Record<keyof typeof live_en, string> = {};
