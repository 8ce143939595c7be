// French texts of the WebSocket frames, replay, comparison and HAR export; every key of the English table.
import type { replay_en } from "./replay.en";

export const replay_fr: Record<keyof typeof replay_en, string> = {};
