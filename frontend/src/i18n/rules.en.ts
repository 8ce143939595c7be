// English texts of the rule tools (map local, block list, network conditioning) and their switches.
export const rules_en = {} as const;
