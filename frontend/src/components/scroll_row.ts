// Brings row `index` of a list whose rows share one height into sight, at once and exactly, below
// a sticky header of `head` pixels. The virtualizer's own jump puts a row under a sticky header and
// retries over later frames, which can pull the list back to a row left by a key pressed just
// before; setting the offset here lands where the last key asked.
export interface Scrollable {
  scrollTop: number;
  readonly clientHeight: number;
}

export function scroll_row_into_view(el: Scrollable, index: number, row: number, head = 0): void {
  const top = index * row;
  const bottom = head + (index + 1) * row - el.clientHeight;
  if (el.scrollTop > top) el.scrollTop = top;
  else if (el.scrollTop < bottom) el.scrollTop = bottom;
}
