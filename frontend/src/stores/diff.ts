// The diff pool: exchanges collected for comparison, with the two sides shown. The pool lives in
// the engine; this store holds its newest snapshot, from "diff:updated" or a command's answer,
// and never one older than it already has (answers and events can cross).
import { invoke, listen, EngineError } from "../client";
import type {
  DiffPoolActionInput as DiffPoolAction,
  DiffPoolEntry as DiffEntry,
  DiffPoolSnapshot,
  DiffSideInput as DiffSide,
  RequestDetailsPreview,
} from "../client/generated";
import type { T } from "../i18n";
import { Store } from "./store";

export type { DiffEntry, DiffPoolAction, DiffPoolSnapshot, DiffSide };

// Bodies beyond this are left out of a comparison; the sizes still show.
export const kDiffBodyLimitBytes = 2 * 1024 * 1024;

export interface DiffState {
  pool: DiffPoolSnapshot;
  // The engine's failure, kept with its kind so the view can say it in the user's language.
  error: { code: string | undefined; message: string; max?: number } | null;
  busy: boolean;
}

function failure(command: string, e: unknown): NonNullable<DiffState["error"]> {
  const err = EngineError.from(command, e);
  const raw = err.raw as { max?: unknown } | null;
  const max = raw && typeof raw === "object" && typeof raw.max === "number" ? raw.max : undefined;
  return { code: err.code, message: err.message, ...(max !== undefined ? { max } : {}) };
}

export class DiffStore extends Store<DiffState> {
  // Details per entry id and version: a replaced entry gets a new version and is fetched again.
  private readonly details = new Map<string, Promise<RequestDetailsPreview | null>>();

  constructor() {
    super({ pool: { revision: -1, entries: [], leftId: null, rightId: null }, error: null, busy: false });
  }

  apply(snapshot: DiffPoolSnapshot): void {
    const s = this.get();
    if (snapshot.revision <= s.pool.revision) return;
    const live = new Set(snapshot.entries.map((e) => `${e.id}@${e.version}`));
    for (const key of this.details.keys()) if (!live.has(key)) this.details.delete(key);
    this.set({ ...s, pool: snapshot });
  }

  entry(id: string | null): DiffEntry | undefined {
    return id === null ? undefined : this.get().pool.entries.find((e) => e.id === id);
  }

  async refresh(): Promise<void> {
    try {
      this.apply(await invoke("get_diff_pool"));
    } catch (e) {
      this.update({ error: failure("get_diff_pool", e) });
    }
  }

  // Adds live exchanges in order; stops at the first refusal (a full pool refuses the rest too).
  async add(ids: readonly string[]): Promise<boolean> {
    this.update({ busy: true, error: null });
    try {
      for (const id of ids) {
        this.apply(await invoke("add_to_diff", { id, origin: "live" }));
      }
      return true;
    } catch (e) {
      this.update({ error: failure("add_to_diff", e) });
      return false;
    } finally {
      this.update({ busy: false });
    }
  }

  async act(action: DiffPoolAction): Promise<void> {
    this.update({ error: null });
    try {
      this.apply(await invoke("update_diff_pool", { action }));
    } catch (e) {
      this.update({ error: failure("update_diff_pool", e) });
    }
  }

  entry_details(entry: DiffEntry): Promise<RequestDetailsPreview | null> {
    const key = `${entry.id}@${entry.version}`;
    let p = this.details.get(key);
    if (!p) {
      p = invoke("get_diff_entry_details", { id: entry.id, bodySizeLimit: kDiffBodyLimitBytes });
      p.catch(() => this.details.delete(key));
      this.details.set(key, p);
    }
    return p;
  }
}

export const diff = new DiffStore();

export async function connect_diff(store: DiffStore = diff): Promise<() => void> {
  const off = await listen("diff:updated", (snap) => store.apply(snap));
  await store.refresh();
  return off;
}

let connected: Promise<unknown> | null = null;
// The pool is the engine's, shared by every window: follow it once per page.
export function ensure_diff_connected(): void {
  connected ??= connect_diff().catch(() => (connected = null));
}

// The engine's failure in the user's language.
export function diff_error_text(t: T, error: NonNullable<DiffState["error"]>): string {
  switch (error.code) {
    case "requestNotFound":
    case "entryNotFound":
      return t(`diff.error.${error.code}`);
    case "poolFull":
      return t("diff.error.poolFull", { max: error.max ?? 50 });
    case "loadFailed":
      return t("diff.error.loadFailed", { message: error.message });
    default:
      return t("diff.error.other", { message: error.message });
  }
}
