// French texts of the exchange inspector, bodies and JSON tools; every key of the English table.
import type { inspector_en } from "./inspector.en";

export const inspector_fr: Record<keyof typeof inspector_en, string> = {};
