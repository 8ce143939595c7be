// Every text a user reads comes from these tables, in the app's language.
import { appearance, type Language } from "../stores/appearance";
import { useStore } from "../stores/store";
import { en, type TextKey } from "./en";
import { fr } from "./fr";

export type { TextKey } from "./en";

const kTables: Record<Language, Record<TextKey, string>> = { en, fr };

export type Params = Record<string, string | number>;

// A key with a "{count}" has its singular, where the words differ, under the key and ".one":
// for one in English, for zero and one in French.
function singular(language: Language, key: TextKey, params?: Params): TextKey {
  const count = params?.count;
  if (count === undefined) return key;
  const n = typeof count === "number" ? count : Number(count.replace(/[\s\u202f,.]/g, ""));
  if (!(n === 1 || (language === "fr" && n === 0))) return key;
  const one = `${key}.one`;
  return one in en ? (one as TextKey) : key;
}

export function translate(language: Language, key: TextKey, params?: Params): string {
  key = singular(language, key, params);
  const text = kTables[language][key] ?? en[key];
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}

export type T = (key: TextKey, params?: Params) => string;

export function useT(): { t: T; language: Language } {
  const { language } = useStore(appearance);
  return { t: (key, params) => translate(language, key, params), language };
}
