// The filter bar's state: the text, its reading (or the fault and its place), and the engine's
// answers: which live rows match and how many. Typing is debounced; an answer to an older text
// is dropped; while a query is active the answers follow new traffic at a bounded rate.
import { EngineError, invoke } from "../client";
import { parse_filter, type QueryError, type QueryRuleGroup } from "./filter_query";
import { Store } from "./store";
import { traffic as default_traffic, type TrafficStore } from "./traffic";

export interface FilterState {
  text: string;
  query: QueryRuleGroup | null;
  error: QueryError | null;
  engine_error: string | null;
  // Ids of the matching rows; null shows every row.
  matches: Set<string> | null;
  match_count: number | null;
  busy: boolean;
}

export const kFilterDebounceMs = 40;
// While a query is active new traffic is matched again at most this often.
export const kFilterRefreshMs = 1000;

export class FilterStore extends Store<FilterState> {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private refresh_timer: ReturnType<typeof setTimeout> | undefined;
  private seq = 0;
  private seen_version = -1;

  constructor(private readonly traffic: TrafficStore = default_traffic) {
    super({ text: "", query: null, error: null, engine_error: null, matches: null, match_count: null, busy: false });
    traffic.subscribe(() => this.on_traffic());
  }

  set_text(text: string): void {
    const r = parse_filter(text);
    if (!r.ok) {
      // The list keeps its last good narrowing while the text is being fixed.
      this.update({ text, error: r.error, engine_error: null });
      clearTimeout(this.timer);
      return;
    }
    this.update({ text, error: null, query: r.query });
    clearTimeout(this.timer);
    if (!r.query) {
      this.seq++;
      this.update({ matches: null, match_count: null, busy: false, engine_error: null });
      return;
    }
    this.timer = setTimeout(() => void this.run(), kFilterDebounceMs);
  }

  // A saved query the text form cannot spell: it is applied as it stands, named in the bar.
  set_query(query: QueryRuleGroup, label: string): void {
    clearTimeout(this.timer);
    this.update({ text: label, error: null, query });
    void this.run();
  }

  // Runs the current query now (the bar's Enter, and the refresh after new traffic).
  async run(): Promise<void> {
    const query = this.get().query;
    clearTimeout(this.timer);
    if (!query) return;
    const seq = ++this.seq;
    this.seen_version = this.traffic.get().version;
    this.update({ busy: true });
    try {
      // The list narrows first; the count follows, so the two scans do not compete in the engine.
      const result = await invoke("filter_requests", { query });
      if (seq !== this.seq) return;
      this.update({ matches: new Set(result.matchingIds), engine_error: null });
      const counts = await invoke("count_filter_matches", { queries: [query] });
      if (seq !== this.seq) return;
      this.update({ match_count: counts[0] ?? result.matchingIds.length, busy: false });
    } catch (e) {
      if (seq !== this.seq) return;
      this.update({ busy: false, engine_error: EngineError.from("filter_requests", e).message });
    }
  }

  private on_traffic(): void {
    const s = this.get();
    if (!s.query || s.error || this.refresh_timer) return;
    if (this.traffic.get().version === this.seen_version) return;
    this.refresh_timer = setTimeout(() => {
      this.refresh_timer = undefined;
      if (this.get().query && this.traffic.get().version !== this.seen_version) void this.run();
    }, kFilterRefreshMs);
  }
}

export const filter = new FilterStore();
