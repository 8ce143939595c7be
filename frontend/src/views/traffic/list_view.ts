// The rows the list shows, in the order it shows them: the store's rows narrowed by the filter's
// matches and sorted by a column. Rebuilt only when its inputs change; appends alone do not
// reorder a sorted or filtered view more often than kRebuildMs, so a traffic burst stays cheap.
import type { Ordered } from "../../stores/selection";
import type { Row, TrafficStore } from "../../stores/traffic";
import { kColumns, type ColumnKey } from "../../stores/columns";

export interface Sort {
  key: ColumnKey;
  dir: "asc" | "desc";
}

export const kDefaultSort: Sort = { key: "time", dir: "asc" };
export const kRebuildMs = 250;

export interface ListView extends Ordered {
  row_at(i: number): Row;
}

const is_default = (s: Sort) => s.key === "time" && s.dir === "asc";

export class ListViewCache {
  private order: Uint32Array | null = null;
  private positions: Map<string, number> | null = null;
  private key = "";
  private version = -1;
  private built_at = 0;
  private view: ListView | null = null;

  constructor(
    private readonly store: TrafficStore,
    private readonly now: () => number = () => performance.now(),
  ) {}

  get(matches: ReadonlySet<string> | null, sort: Sort): ListView {
    const st = this.store.get();
    const key = `${st.structure}|${sort.key}|${sort.dir}`;
    const identity = matches === null && is_default(sort);
    const inputs_changed = key !== this.key || matches !== this.last_matches;
    const changed = st.version !== this.version;
    if (this.view && !inputs_changed && (identity || !changed || this.now() - this.built_at < kRebuildMs)) {
      // Too soon to rebuild: the old order stands, and stale() tells the list to look again.
      return this.view;
    }
    this.key = key;
    this.last_matches = matches;
    this.version = st.version;
    this.built_at = this.now();
    this.positions = null;
    const store = this.store;
    if (identity) {
      this.order = null;
      this.view = {
        get length() {
          return store.rows.length;
        },
        row_at: (i) => store.rows[i]!,
        id_at: (i) => store.rows[i]!.id,
        index_of: (id) => store.position(id) ?? -1,
      };
      return this.view;
    }
    const rows = store.rows;
    let order: Uint32Array;
    if (matches === null) {
      order = new Uint32Array(rows.length);
      for (let i = 0; i < rows.length; i++) order[i] = i;
    } else {
      const tmp: number[] = [];
      for (let i = 0; i < rows.length; i++) if (matches.has(rows[i]!.id)) tmp.push(i);
      order = Uint32Array.from(tmp);
    }
    if (!is_default(sort)) {
      const col = kColumns.find((c) => c.key === sort.key)!;
      const keys = new Array<number | string>(rows.length);
      for (const i of order) keys[i] = col.sort(rows[i]!);
      const sign = sort.dir === "asc" ? 1 : -1;
      order.sort((a, b) => {
        const ka = keys[a]!;
        const kb = keys[b]!;
        if (ka < kb) return -sign;
        if (ka > kb) return sign;
        return (rows[a]!.seq - rows[b]!.seq) * sign;
      });
    }
    this.order = order;
    this.view = {
      length: order.length,
      row_at: (i) => rows[order[i]!]!,
      id_at: (i) => rows[order[i]!]!.id,
      index_of: (id) => {
        if (!this.positions) {
          this.positions = new Map();
          for (let i = 0; i < order.length; i++) this.positions.set(rows[order[i]!]!.id, i);
        }
        return this.positions.get(id) ?? -1;
      },
    };
    return this.view;
  }

  // True when rows changed since the sorted or filtered order was built.
  stale(): boolean {
    return this.order !== null && this.store.get().version !== this.version;
  }

  private last_matches: ReadonlySet<string> | null | undefined = undefined;
}
