// What differs between two exchanges: headers by name (case-insensitive, repeated headers kept in
// order) and bodies line by line.

export type Mark = "same" | "changed" | "added" | "removed";

export interface HeaderRow {
  name: string;
  left: string | null;
  right: string | null;
  mark: Mark;
}

export function compare_headers(left: readonly [string, string][], right: readonly [string, string][]): HeaderRow[] {
  const group = (hs: readonly [string, string][]) => {
    const m = new Map<string, { name: string; values: string[] }>();
    for (const [name, value] of hs) {
      const key = name.toLowerCase();
      const g = m.get(key) ?? { name, values: [] };
      g.values.push(value);
      m.set(key, g);
    }
    return m;
  };
  const l = group(left);
  const r = group(right);
  const keys = [...l.keys(), ...[...r.keys()].filter((k) => !l.has(k))];
  const rows: HeaderRow[] = [];
  for (const key of keys) {
    const a = l.get(key)?.values ?? [];
    const b = r.get(key)?.values ?? [];
    const name = l.get(key)?.name ?? r.get(key)!.name;
    for (let i = 0; i < Math.max(a.length, b.length); i++) {
      const lv = a[i] ?? null;
      const rv = b[i] ?? null;
      const mark: Mark = lv === null ? "added" : rv === null ? "removed" : lv === rv ? "same" : "changed";
      rows.push({ name, left: lv, right: rv, mark });
    }
  }
  return rows;
}

export interface LineRow {
  left: string | null;
  right: string | null;
  mark: Mark;
}

// Past this many lines on a side the bodies are compared line against line, without alignment:
// the table of an alignment grows with the product of the two lengths.
export const kAlignLinesMax = 4000;

export function compare_lines(left: string, right: string): LineRow[] {
  const a = left.split("\n");
  const b = right.split("\n");
  // The common head and tail are cheap and cover the usual case of a small change.
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const rows: LineRow[] = [];
  for (let i = 0; i < head; i++) rows.push({ left: a[i]!, right: b[i]!, mark: "same" });
  const am = a.slice(head, a.length - tail);
  const bm = b.slice(head, b.length - tail);
  if (am.length > kAlignLinesMax || bm.length > kAlignLinesMax) {
    for (let i = 0; i < Math.max(am.length, bm.length); i++) {
      const l = am[i] ?? null;
      const r = bm[i] ?? null;
      rows.push({
        left: l,
        right: r,
        mark: l === null ? "added" : r === null ? "removed" : l === r ? "same" : "changed",
      });
    }
  } else {
    // Longest common subsequence over the middle; unmatched runs pair up as changed lines.
    const n = am.length;
    const m = bm.length;
    const len = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
    for (let i = n - 1; i >= 0; i--)
      for (let j = m - 1; j >= 0; j--)
        len[i]![j] = am[i] === bm[j] ? len[i + 1]![j + 1]! + 1 : Math.max(len[i + 1]![j]!, len[i]![j + 1]!);
    let i = 0;
    let j = 0;
    let dels: string[] = [];
    let adds: string[] = [];
    const flush = () => {
      for (let k = 0; k < Math.max(dels.length, adds.length); k++) {
        const l = dels[k] ?? null;
        const r = adds[k] ?? null;
        rows.push({ left: l, right: r, mark: l === null ? "added" : r === null ? "removed" : "changed" });
      }
      dels = [];
      adds = [];
    };
    while (i < n || j < m) {
      if (i < n && j < m && am[i] === bm[j]) {
        flush();
        rows.push({ left: am[i]!, right: bm[j]!, mark: "same" });
        i++;
        j++;
      } else if (j < m && (i === n || len[i]![j + 1]! >= len[i + 1]![j]!)) adds.push(bm[j++]!);
      else dels.push(am[i++]!);
    }
    flush();
  }
  for (let k = tail; k > 0; k--) rows.push({ left: a[a.length - k]!, right: b[b.length - k]!, mark: "same" });
  return rows;
}
