// Saved filters: the engine's list, replaced whole by every "saved-filters:updated".
import { EngineError, invoke, listen } from "../client";
import type { QueryRuleGroup, SavedFilter } from "../client/generated";
import { Follow } from "./follow";
import { Store } from "./store";

export type { SavedFilter };

export interface SavedFiltersState {
  list: SavedFilter[];
  error: string | null;
}

export const saved_filters = new Store<SavedFiltersState>({ list: [], error: null });

export async function connect_saved_filters(): Promise<() => void> {
  const f = new Follow();
  const off = await listen(
    "saved-filters:updated",
    f.on((list) => saved_filters.update({ list })),
  );
  const list = await invoke("get_saved_filters");
  f.loaded(() => saved_filters.update({ list }));
  return off;
}

// Each change answers the filter (or a flag); the list itself follows from the event.
async function attempt<T>(command: string, run: () => Promise<T>): Promise<T | undefined> {
  try {
    const r = await run();
    saved_filters.update({ error: null });
    return r;
  } catch (e) {
    saved_filters.update({ error: EngineError.from(command, e).message });
    return undefined;
  }
}

export const create_saved_filter = (name: string, query: QueryRuleGroup) =>
  attempt("create_saved_filter", () => invoke("create_saved_filter", { name, query }));
export const update_saved_filter = (id: string, name: string, query: QueryRuleGroup) =>
  attempt("update_saved_filter", () => invoke("update_saved_filter", { id, name, query }));
export const clone_saved_filter = (id: string, name: string) =>
  attempt("clone_saved_filter", () => invoke("clone_saved_filter", { id, name }));
export const remove_saved_filter = (id: string) =>
  attempt("remove_saved_filter", () => invoke("remove_saved_filter", { id }));
export const clear_saved_filter_error = () => saved_filters.update({ error: null });
