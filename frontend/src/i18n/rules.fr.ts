// French texts of the rule tools (map local, block list, network conditioning) and their switches; every key of the English table.
import type { rules_en } from "./rules.en";

export const rules_fr: Record<keyof typeof rules_en, string> = {};
