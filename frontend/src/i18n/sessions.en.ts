// English texts of the capture sessions, traffic sessions and saved requests.
export const sessions_en = {} as const;
