// The WebSocket frames of each exchange. The first look loads what the engine captured so far;
// live frames are queued and applied once per animation frame, so a chatty socket costs one render
// a frame. Frames are kept by sequence number, so a frame both loaded and announced shows once.
import { invoke, listen, EngineError } from "../client";
import type { WebSocketFrame, WebSocketFrameEvent } from "../client/generated";
import { Store } from "./store";
import type { Scheduler } from "./traffic";

// The engine keeps at most this many frames per connection; the page keeps the same newest ones.
export const kMaxFramesPerExchange = 5000;

export interface FramesState {
  version: number;
  // Per request id: frames oldest first, or absent when never looked at.
  by_id: ReadonlyMap<string, readonly WebSocketFrame[]>;
  errors: ReadonlyMap<string, string>;
}

const frame_scheduler: Scheduler = (flush) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => flush());
  else setTimeout(flush, 16);
};

function merge(into: WebSocketFrame[], add: readonly WebSocketFrame[]): WebSocketFrame[] {
  if (add.length === 0) return into;
  const last = into.length ? into[into.length - 1]!.seq : -Infinity;
  let out: WebSocketFrame[];
  if (add.every((f, i) => f.seq > last && (i === 0 || f.seq > add[i - 1]!.seq))) {
    out = into.concat(add);
  } else {
    const seen = new Map<number, WebSocketFrame>();
    for (const f of into) seen.set(f.seq, f);
    for (const f of add) seen.set(f.seq, f);
    out = [...seen.values()].sort((a, b) => a.seq - b.seq);
  }
  return out.length > kMaxFramesPerExchange ? out.slice(out.length - kMaxFramesPerExchange) : out;
}

export class FramesStore extends Store<FramesState> {
  private pending = new Map<string, WebSocketFrame[]>();
  private scheduled = false;
  private readonly loading = new Set<string>();

  constructor(private readonly schedule: Scheduler = frame_scheduler) {
    super({ version: 0, by_id: new Map(), errors: new Map() });
  }

  frames(id: string): readonly WebSocketFrame[] | undefined {
    return this.get().by_id.get(id);
  }

  push(ev: WebSocketFrameEvent): void {
    const { requestId, ...frame } = ev;
    let list = this.pending.get(requestId);
    if (!list) this.pending.set(requestId, (list = []));
    list.push(frame);
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => this.flush());
  }

  flush(): void {
    this.scheduled = false;
    if (this.pending.size === 0) return;
    const s = this.get();
    const by_id = new Map(s.by_id);
    const waiting = new Map<string, WebSocketFrame[]>();
    for (const [id, add] of this.pending) {
      const have = by_id.get(id);
      if (have) by_id.set(id, merge([...have], add));
      // A load under way may answer without these; they join its answer. Frames of an exchange
      // nobody opened are dropped: its load brings them all.
      else if (this.loading.has(id)) waiting.set(id, add);
    }
    this.pending = waiting;
    this.set({ ...s, version: s.version + 1, by_id });
  }

  // Loads the captured frames once per exchange; live ones join them from then on.
  async load(id: string): Promise<void> {
    if (this.get().by_id.has(id) || this.loading.has(id)) return;
    this.loading.add(id);
    try {
      const frames = await invoke("get_websocket_frames", { id });
      const s = this.get();
      const by_id = new Map(s.by_id);
      const errors = new Map(s.errors);
      errors.delete(id);
      by_id.set(
        id,
        merge(
          [],
          [...frames, ...(this.pending.get(id) ?? [])].sort((a, b) => a.seq - b.seq),
        ),
      );
      this.pending.delete(id);
      this.set({ version: s.version + 1, by_id, errors });
    } catch (e) {
      const s = this.get();
      const errors = new Map(s.errors);
      errors.set(id, EngineError.from("get_websocket_frames", e).message);
      this.set({ ...s, version: s.version + 1, errors });
    } finally {
      this.loading.delete(id);
    }
  }

  forget(ids: Iterable<string> | "all"): void {
    const s = this.get();
    if (ids === "all") {
      this.set({ version: s.version + 1, by_id: new Map(), errors: new Map() });
      return;
    }
    const by_id = new Map(s.by_id);
    for (const id of ids) by_id.delete(id);
    this.set({ ...s, version: s.version + 1, by_id });
  }
}

export const frames = new FramesStore();

export async function connect_frames(store: FramesStore = frames): Promise<() => void> {
  const offs = await Promise.all([
    listen("proxy:websocket-frame", (ev) => store.push(ev)),
    listen("proxy:cleared", () => store.forget("all")),
    listen("proxy:requests-removed", (ids) => store.forget(ids)),
  ]);
  return () => offs.forEach((off) => off());
}
