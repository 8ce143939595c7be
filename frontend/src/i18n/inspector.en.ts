// English texts of the exchange inspector, bodies and JSON tools.
export const inspector_en = {} as const;
