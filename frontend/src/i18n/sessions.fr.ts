// French texts of the capture sessions, traffic sessions and saved requests; every key of the English table.
import type { sessions_en } from "./sessions.en";

export const sessions_fr: Record<keyof typeof sessions_en, string> = {};
