// Saved requests: exchanges kept beyond the live traffic. The engine announces no change to them, so
// the list is read when first shown and then changed only by the answers of save and remove.
import { EngineError, invoke } from "../client";
import type { SavedRequestSummary } from "../client/generated";
import { Store } from "./store";

export interface SavedRequestsState {
  known: boolean;
  loading: boolean;
  // Newest saved first, as the engine lists them.
  list: SavedRequestSummary[];
  error: string | null;
}

type Invoke = typeof invoke;

export function in_saved_order(list: SavedRequestSummary[]): SavedRequestSummary[] {
  return [...list].sort((a, b) =>
    a.savedAt !== b.savedAt ? (a.savedAt < b.savedAt ? 1 : -1) : a.id < b.id ? 1 : a.id > b.id ? -1 : 0,
  );
}

export class SavedRequestsStore extends Store<SavedRequestsState> {
  private generation = 0;

  constructor(private readonly call: Invoke = invoke) {
    super({ known: false, loading: false, list: [], error: null });
  }

  async load(): Promise<void> {
    const gen = ++this.generation;
    this.update({ loading: true });
    try {
      const list = await this.call("get_saved_requests");
      if (gen === this.generation) this.set({ known: true, loading: false, list: in_saved_order(list), error: null });
    } catch (e) {
      if (gen === this.generation)
        this.update({ known: true, loading: false, error: EngineError.from("get_saved_requests", e).message });
    }
  }

  // Saving an exchange saved before answers the row kept then; either way it is in the list once.
  async save(request_id: string): Promise<SavedRequestSummary> {
    const saved = await this.call("save_saved_request", { id: request_id });
    const s = this.get();
    this.update({ list: in_saved_order([...s.list.filter((x) => x.id !== saved.id), saved]) });
    // A list read before this answer would come back without it.
    if (s.loading) void this.load();
    return saved;
  }

  async remove(id: string): Promise<void> {
    await this.call("remove_saved_request", { id });
    this.update({ list: this.get().list.filter((x) => x.id !== id) });
    if (this.get().loading) void this.load();
  }
}

export const saved_requests = new SavedRequestsStore();
