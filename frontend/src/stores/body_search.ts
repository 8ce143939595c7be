// Search inside bodies: the ids of the exchanges whose headers or bodies hold the term, from
// `search_body_content`; the open body marks its hits when it is one of them.
import { invoke, EngineError } from "../client";
import { Store, useStore } from "./store";

export interface BodySearchState {
  term: string;
  ids: ReadonlySet<string>;
  error: string | null;
}

export class BodySearchStore extends Store<BodySearchState> {
  private generation = 0;
  constructor(private readonly call: typeof invoke = invoke) {
    super({ term: "", ids: new Set(), error: null });
  }
  async run(term: string): Promise<void> {
    const gen = ++this.generation;
    if (!term) {
      this.set({ term: "", ids: new Set(), error: null });
      return;
    }
    try {
      const ids = await this.call("search_body_content", {
        searchTerm: term,
        searchRequest: true,
        searchResponse: true,
      });
      if (gen === this.generation) this.set({ term, ids: new Set(ids), error: null });
    } catch (e) {
      if (gen === this.generation)
        this.set({ term, ids: new Set(), error: EngineError.from("search_body_content", e).message });
    }
  }
}

export const body_search = new BodySearchStore();
export const useBodySearch = () => useStore(body_search);
