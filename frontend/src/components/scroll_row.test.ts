import { describe, expect, it } from "vitest";
import { scroll_row_into_view } from "./scroll_row";

describe("scroll_row_into_view", () => {
  // A 100 px box of 20 px rows; with a header the rows start 24 px down the content.
  it.each([
    { what: "a row in sight stays put", from: 40, index: 3, head: 0, to: 40 },
    { what: "a row above comes to the top", from: 200, index: 2, head: 0, to: 40 },
    { what: "a row below comes to the bottom", from: 0, index: 9, head: 0, to: 100 },
    { what: "the first row goes back to the top", from: 500, index: 0, head: 0, to: 0 },
    { what: "a row below clears the header's height too", from: 0, index: 9, head: 24, to: 124 },
    { what: "a row half under the header comes out", from: 50, index: 2, head: 24, to: 40 },
  ])("$what", ({ from, index, head, to }) => {
    const el = { scrollTop: from, clientHeight: 100 };
    scroll_row_into_view(el, index, 20, head);
    expect(el.scrollTop).toBe(to);
  });
});
