// The live traffic rows. Engine events are queued and applied once per animation frame, so a
// burst of thousands of exchanges costs one render; rows are kept slim (only what the list shows)
// so 100,000 of them stay cheap.
import { invoke, listen } from "../client";
import type { RequestSummary, ResponseEvent } from "../client/generated";
import { parse_timestamp } from "../components/format";
import type { QueryRuleGroup } from "./filter_query";
import { Store } from "./store";

export interface Row {
  id: string;
  // Numeric order of the id (ids are decimal counters); arrival order when the id is not a number.
  seq: number;
  method: string;
  url: string;
  host: string;
  path: string;
  query: string;
  scheme: string;
  status: number | null;
  contentType: string | null;
  requestSize: number | null;
  responseSize: number | null;
  duration: number | null;
  timestamp: number;
  client: string | null;
  requestStatus: string;
  failed: boolean;
}

// The keys of the engine's request row and response event that the list reads.
export type RequestSummaryIn = Pick<
  RequestSummary,
  | "id"
  | "method"
  | "url"
  | "displayUrl"
  | "host"
  | "path"
  | "query"
  | "scheme"
  | "displayScheme"
  | "status"
  | "contentType"
  | "requestSize"
  | "responseSize"
  | "duration"
  | "timestamp"
  | "requestStatus"
  | "client"
  | "failure"
>;
export type ResponseEventIn = Pick<ResponseEvent, "requestId" | "status" | "headers" | "timestamp" | "bodySize">;

type Op =
  | { kind: "request"; row: RequestSummaryIn }
  | { kind: "response"; ev: ResponseEventIn }
  | { kind: "seed"; rows: RequestSummaryIn[] }
  | { kind: "cleared" }
  | { kind: "removed"; ids: string[] }
  | { kind: "held"; held: Set<string>; upto: number; epoch: number };

export type Scheduler = (flush: () => void) => void;

const frame_scheduler: Scheduler = (flush) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => flush());
  else setTimeout(flush, 16);
};

// A response can overtake its request's row (they are separate events); it waits here, bounded.
const kMaxOrphanResponses = 2000;

// The engine's live store keeps its newest 10,000 exchanges and drops the oldest past that
// without an event. With more rows than that the page asks which exchanges the engine still
// holds, again after new rows, at most once per kRecheckMs.
export const kEngineKeeps = 10_000;
export const kRecheckMs = 1_000;

// The ids of every exchange the engine holds now.
export type HeldIds = () => Promise<Set<string>>;

export interface TrafficState {
  // Raised on every applied batch.
  version: number;
  // Raised only when rows were removed or cleared (row positions changed).
  structure: number;
  count: number;
}

function header(headers: [string, string][], name: string): string | null {
  for (const h of headers) if (h[0].toLowerCase() === name) return h[1];
  return null;
}

export class TrafficStore extends Store<TrafficState> {
  rows: Row[] = [];
  // The rows held per host, published once per batch that changed it. The engine's own count of a
  // source is of every exchange it recorded, so it does not fall when the oldest are trimmed.
  readonly hosts = new Store<ReadonlyMap<string, number>>(new Map());
  private readonly tally = new Map<string, number>();
  private tally_changed = false;
  private readonly index = new Map<string, number>();
  private queue: Op[] = [];
  private scheduled = false;
  private readonly orphans = new Map<string, ResponseEventIn>();
  private next_arrival = 0;
  private held: HeldIds | null = null;
  private checking = false;
  private checked_at = -Infinity;
  // Rows heard in all, and how many had been when the engine was last asked.
  private heard = 0;
  private heard_at_check = 0;
  // Raised by every clear heard: the engine numbers exchanges from 1 again after one, so an
  // answer asked for before it says nothing of the rows after it.
  private epoch = 0;
  private recheck_timer: ReturnType<typeof setTimeout> | undefined;
  private now: () => number = Date.now;

  constructor(private readonly schedule: Scheduler = frame_scheduler) {
    super({ version: 0, structure: 0, count: 0 });
  }

  row(id: string): Row | undefined {
    const i = this.index.get(id);
    return i === undefined ? undefined : this.rows[i];
  }

  position(id: string): number | undefined {
    return this.index.get(id);
  }

  push_request(row: RequestSummaryIn): void {
    this.heard++;
    this.enqueue({ kind: "request", row });
  }
  push_response(ev: ResponseEventIn): void {
    this.enqueue({ kind: "response", ev });
  }
  // The engine's snapshot is older than any event queued since listening began, so it is applied first.
  seed_first(rows: RequestSummaryIn[]): void {
    this.heard += rows.length;
    this.queue.unshift({ kind: "seed", rows });
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => this.flush());
  }
  push_cleared(): void {
    this.epoch++;
    this.enqueue({ kind: "cleared" });
  }
  push_removed(ids: string[]): void {
    this.enqueue({ kind: "removed", ids });
  }

  // Where the engine's trimming is learnt from; without it the rows only leave on its events.
  follow_trimming(held: HeldIds | null, now: () => number = Date.now): void {
    this.held = held;
    this.now = now;
    clearTimeout(this.recheck_timer);
    this.recheck_timer = undefined;
  }

  // Asks the engine now which exchanges it holds and drops the rows it no longer has; answers
  // that set (the export counts the chosen exchanges against it).
  async check_held(): Promise<Set<string> | null> {
    if (!this.held) return null;
    // Every row the page has was stored before it was announced: a row up to here that the
    // answer lacks was dropped. Rows heard while the answer travels are left alone.
    const upto = this.newest_seq();
    const epoch = this.epoch;
    this.checking = true;
    this.checked_at = this.now();
    this.heard_at_check = this.heard;
    try {
      const held = await this.held();
      this.checking = false;
      if (epoch === this.epoch) this.enqueue({ kind: "held", held, upto, epoch });
      return held;
    } catch {
      this.checking = false;
      // Asked again after the pause, even if no new row comes.
      this.heard_at_check = -1;
      this.maybe_check();
      return null;
    }
  }

  // The newest id heard so far, applied or still queued.
  private newest_seq(): number {
    const last = this.rows[this.rows.length - 1];
    let newest = last ? last.seq : -Infinity;
    const see = (id: string) => {
      const n = Number(id);
      if (Number.isSafeInteger(n) && n > newest) newest = n;
    };
    for (const op of this.queue) {
      if (op.kind === "request") see(op.row.id);
      else if (op.kind === "seed") for (const r of op.rows) see(r.id);
    }
    return newest;
  }

  private maybe_check(): void {
    if (!this.held || this.checking || this.recheck_timer) return;
    if (this.heard === this.heard_at_check) return;
    // The engine trims once it holds more than it keeps, so only after it has numbered that many;
    // the list may hold fewer by then, having dropped rows at an earlier answer.
    if (this.rows.length <= kEngineKeeps && this.newest_seq() <= kEngineKeeps) return;
    const wait = this.checked_at + kRecheckMs - this.now();
    if (wait <= 0) {
      void this.check_held();
      return;
    }
    this.recheck_timer = setTimeout(() => {
      this.recheck_timer = undefined;
      this.maybe_check();
    }, wait);
  }

  private enqueue(op: Op): void {
    this.queue.push(op);
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => this.flush());
  }

  // Applies every queued event in arrival order and publishes once.
  flush(): void {
    this.scheduled = false;
    const ops = this.queue;
    if (ops.length === 0) return;
    this.queue = [];
    let structural = false;
    let removed: Set<string> | null = null;
    for (const op of ops) {
      switch (op.kind) {
        case "request":
          if (this.upsert(op.row, true)) structural = true;
          break;
        case "seed":
          for (const r of op.rows) this.upsert(r, false);
          // The engine lists its snapshot in no particular order, and rows heard while it was
          // fetched are already in place: capture order is the ids' order.
          if (this.sort_by_capture()) structural = true;
          break;
        case "response":
          this.apply_response(op.ev);
          break;
        case "cleared":
          this.rows = [];
          this.index.clear();
          this.tally.clear();
          this.tally_changed = true;
          this.orphans.clear();
          removed = null;
          structural = true;
          break;
        case "removed":
          // Removals are gathered and compacted once per batch: one pass however many ids.
          removed ??= new Set();
          for (const id of op.ids) {
            removed.add(id);
            this.orphans.delete(id);
          }
          this.compact(removed);
          removed = null;
          structural = true;
          break;
        case "held": {
          if (op.epoch !== this.epoch) break;
          const gone = new Set<string>();
          for (const r of this.rows) if (r.seq <= op.upto && !op.held.has(r.id)) gone.add(r.id);
          for (const id of gone) this.orphans.delete(id);
          if (gone.size) {
            this.compact(gone);
            structural = true;
          }
          break;
        }
      }
    }
    if (this.tally_changed) {
      this.tally_changed = false;
      this.hosts.set(new Map(this.tally));
    }
    const s = this.get();
    this.set({
      version: s.version + 1,
      structure: structural ? s.structure + 1 : s.structure,
      count: this.rows.length,
    });
    this.maybe_check();
  }

  // Puts the rows in capture order; says whether any row moved.
  private sort_by_capture(): boolean {
    let sorted = true;
    for (let i = 1; i < this.rows.length && sorted; i++) sorted = this.rows[i - 1]!.seq <= this.rows[i]!.seq;
    if (sorted) return false;
    this.rows.sort((a, b) => a.seq - b.seq);
    this.index.clear();
    this.reindex(0);
    return true;
  }

  // The index of every row from `from` on, after rows moved.
  private reindex(from: number): void {
    for (let i = from; i < this.rows.length; i++) this.index.set(this.rows[i]!.id, i);
  }

  private compact(removed: Set<string>): void {
    if (removed.size === 0) return;
    const kept: Row[] = [];
    for (const r of this.rows) {
      if (!removed.has(r.id)) kept.push(r);
      else this.count_host(r.host, -1);
    }
    if (kept.length === this.rows.length) return;
    this.rows = kept;
    this.index.clear();
    this.reindex(0);
  }

  // Says whether rows moved: a new row heard live goes to its place in capture order (`placed`),
  // the snapshot's rows are appended and sorted once.
  private upsert(s: RequestSummaryIn, placed: boolean): boolean {
    const at = this.index.get(s.id);
    const old = at === undefined ? undefined : this.rows[at];
    const n = Number(s.id);
    const row: Row = {
      id: s.id,
      seq: old ? old.seq : Number.isSafeInteger(n) ? n : this.next_arrival,
      method: s.method,
      url: s.displayUrl ?? s.url,
      host: s.host,
      path: s.path,
      query: s.query ?? "",
      scheme: s.displayScheme ?? s.scheme,
      // A row sent again before its response was seen must not undo the response already shown.
      status: s.status ?? old?.status ?? null,
      contentType: s.contentType ?? old?.contentType ?? null,
      requestSize: s.requestSize ?? old?.requestSize ?? null,
      responseSize: s.responseSize ?? old?.responseSize ?? null,
      duration: s.duration ?? old?.duration ?? null,
      timestamp: parse_timestamp(s.timestamp),
      client: s.client,
      requestStatus: s.requestStatus,
      failed: s.failure !== undefined && s.failure !== null,
    };
    this.next_arrival++;
    if (old?.host !== row.host) {
      if (old) this.count_host(old.host, -1);
      this.count_host(row.host, 1);
    }
    let moved = false;
    if (old && at !== undefined) {
      this.rows[at] = row;
    } else if (placed) {
      moved = this.place(row);
    } else {
      this.index.set(row.id, this.rows.length);
      this.rows.push(row);
    }
    const orphan = this.orphans.get(row.id);
    if (orphan) {
      this.orphans.delete(row.id);
      this.apply_response(orphan);
    }
    return moved;
  }

  private count_host(host: string, delta: number): void {
    const n = (this.tally.get(host) ?? 0) + delta;
    if (n > 0) this.tally.set(host, n);
    else this.tally.delete(host);
    this.tally_changed = true;
  }

  // A new row goes after the last one when it is the newest, as it nearly always is; two exchanges
  // recorded at once can be heard in the other order, and the older goes back to its place, so the
  // live list keeps the order a reload would show.
  private place(row: Row): boolean {
    let at = this.rows.length;
    while (at > 0 && this.rows[at - 1]!.seq > row.seq) at--;
    if (at === this.rows.length) {
      this.index.set(row.id, at);
      this.rows.push(row);
      return false;
    }
    this.rows.splice(at, 0, row);
    this.reindex(at);
    return true;
  }

  private apply_response(ev: ResponseEventIn): void {
    const at = this.index.get(ev.requestId);
    const old = at === undefined ? undefined : this.rows[at];
    if (!old || at === undefined) {
      if (this.orphans.size >= kMaxOrphanResponses) {
        const first = this.orphans.keys().next().value;
        if (first !== undefined) this.orphans.delete(first);
      }
      this.orphans.set(ev.requestId, ev);
      return;
    }
    const t = parse_timestamp(ev.timestamp);
    this.rows[at] = {
      ...old,
      status: ev.status,
      contentType: header(ev.headers, "content-type"),
      responseSize: ev.bodySize ?? old.responseSize,
      duration: Number.isFinite(t) && Number.isFinite(old.timestamp) ? Math.trunc(t - old.timestamp) : old.duration,
      requestStatus: old.requestStatus === "pending" ? "completed" : old.requestStatus,
    };
  }
}

export const traffic = new TrafficStore();

// Connects the store to the engine: events first, then the rows already captured, so nothing
// that arrives meanwhile is lost (a row seen twice is merged).
export async function connect_traffic(store: TrafficStore = traffic): Promise<() => void> {
  const offs = await Promise.all([
    listen("proxy:request", (p) => store.push_request(p)),
    listen("proxy:response", (p) => store.push_response(p)),
    listen("proxy:cleared", () => store.push_cleared()),
    listen("proxy:requests-removed", (p) => store.push_removed(p)),
  ]);
  store.follow_trimming(held_ids);
  const initial = await invoke("get_requests");
  store.seed_first(initial);
  return () => {
    store.follow_trimming(null);
    offs.forEach((off) => off());
  };
}

// Every id passes a group without an active rule.
const kEveryExchange: QueryRuleGroup = { id: "root", combinator: "and", rules: [], not: false, muted: false };

export async function held_ids(): Promise<Set<string>> {
  const answer = await invoke("filter_requests", { query: kEveryExchange });
  return new Set(answer.matchingIds);
}
