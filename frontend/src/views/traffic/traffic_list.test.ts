import { Virtualizer } from "@tanstack/react-virtual";
import { describe, expect, it } from "vitest";
import { kRowHeight, layout_capacity, window_range, window_rows } from "./TrafficList";

const kHeight = 600;
const kHead = 26;

// The list's virtualizer as TrafficList sets it up, over `capacity` laid-out rows of which `count`
// are there, scrolled to `offset`.
function virtualizer(count: number, capacity: number, offset: number) {
  return new Virtualizer<HTMLDivElement, HTMLDivElement>({
    count: capacity,
    getScrollElement: () => null,
    estimateSize: () => kRowHeight,
    overscan: 8,
    scrollMargin: kHead,
    initialRect: { width: 800, height: kHeight },
    initialOffset: offset,
    rangeExtractor: (r) => window_range({ ...r, count }, window_rows(kHeight)),
    observeElementRect: () => {},
    observeElementOffset: () => {},
    scrollToFn: () => {},
  });
}
const shown = (v: Virtualizer<HTMLDivElement, HTMLDivElement>) => v.getVirtualItems().map((i) => [i.index, i.start]);

describe("the traffic list's layout capacity", () => {
  it("grows and shrinks by steps, so appending row by row lays the list out a few dozen times", () => {
    let capacity = 0;
    let layouts = 0;
    let short = 0;
    for (let count = 1; count <= 100_000; count++) {
      const next = layout_capacity(count, capacity);
      if (next !== capacity) layouts++;
      if (next < count) short++;
      capacity = next;
    }
    expect(short).toBe(0);
    expect(layouts).toBeLessThan(40);
    expect(capacity).toBeLessThanOrEqual(125_000 + 256);
    // A trim by the engine keeps it; a list cleared or filtered to a few rows gives it back.
    expect(layout_capacity(90_000, capacity)).toBe(capacity);
    expect(layout_capacity(10, capacity)).toBe(10 + 256);
    expect(layout_capacity(0, 0)).toBe(0);
  });

  it.each([
    [1, 0],
    [30, 0],
    [5_000, 0],
    [5_000, 60_000],
    [5_000, 5_000 * kRowHeight - kHeight + kHead],
    [100_000, 1_234_567],
  ])("shows the rows an exact layout shows (%i rows at %i px)", (count, offset) => {
    expect(shown(virtualizer(count, layout_capacity(count, 0), offset))).toEqual(
      shown(virtualizer(count, count, offset)),
    );
  });

  it("lays out nothing again when rows arrive within the capacity, and shows the new ones", () => {
    const capacity = layout_capacity(40, 0);
    const v = virtualizer(20, capacity, 0);
    expect(shown(v).length).toBe(20);
    const laid_out = v.measurementsCache;
    v.setOptions({ ...v.options, rangeExtractor: (r) => window_range({ ...r, count: 40 }, window_rows(kHeight)) });
    expect(shown(v)).toEqual(shown(virtualizer(40, 40, 0)));
    expect(v.measurementsCache).toBe(laid_out);
  });
});
