// English texts of the WebSocket frames, replay, comparison and HAR export.
export const replay_en = {} as const;
