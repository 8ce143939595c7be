// English texts of the breakpoints with their live editor, and scripts.
export const live_en = {} as const;
