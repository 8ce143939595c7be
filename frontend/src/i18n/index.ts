// Every text a user reads comes from these tables, in the app's language.
import { appearance, type Language } from "../stores/appearance";
import { useStore } from "../stores/store";
import { en, type TextKey } from "./en";
import { fr } from "./fr";

export type { TextKey } from "./en";

const kTables: Record<Language, Record<TextKey, string>> = { en, fr };

export type Params = Record<string, string | number>;

export function translate(language: Language, key: TextKey, params?: Params): string {
  const text = kTables[language][key] ?? en[key];
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in params ? String(params[name]) : m));
}

export type T = (key: TextKey, params?: Params) => string;

export function useT(): { t: T; language: Language } {
  const { language } = useStore(appearance);
  return { t: (key, params) => translate(language, key, params), language };
}
