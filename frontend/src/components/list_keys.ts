// Where a key moves the active row of a list of `count` rows: the arrows by one, PageUp and
// PageDown by `page` rows (only in a list that has pages), Home and End to the ends; undefined for
// any other key, or when the list leaves that key to the page.
export interface ListMoves {
  // Rows a page moves; without it PageUp and PageDown are not the list's.
  page?: number | undefined;
  // A step past the first or last row is left to the page (it scrolls what holds the list)
  // instead of staying on that row.
  stopAtEnds?: boolean | undefined;
}

const kSteps: Record<string, (page: number) => number> = {
  ArrowDown: () => 1,
  ArrowUp: () => -1,
  PageDown: (page) => page,
  PageUp: (page) => -page,
};

// `at` null: no row is active yet, so a step down starts before the first row and a step up after
// the last.
export function list_target(
  key: string,
  at: number | null,
  count: number,
  { page, stopAtEnds = false }: ListMoves = {},
): number | undefined {
  if (count === 0) return undefined;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  const step = kSteps[key];
  if (!step || (page === undefined && (key === "PageUp" || key === "PageDown"))) return undefined;
  const d = step(page ?? 1);
  const to = (at ?? (d > 0 ? -1 : count)) + d;
  if (stopAtEnds && (to < 0 || to >= count)) return undefined;
  return Math.max(0, Math.min(count - 1, to));
}
