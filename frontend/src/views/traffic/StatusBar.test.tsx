// @vitest-environment jsdom
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { filter } from "../../stores/filter";
import { parse_filter } from "../../stores/filter_query";
import { StatusBar } from "./StatusBar";

afterEach(() => {
  cleanup();
  filter.set_text("");
});

it("says the count is the last valid filter's while the text does not read", () => {
  const good = parse_filter("status>=400");
  if (!good.ok || !good.query) throw new Error("the filter should read");
  filter.update({
    text: "status>=400",
    query: good.query,
    error: null,
    matches: new Set(["1", "2"]),
    match_count: 2,
    busy: false,
  });
  const { rerender } = render(<StatusBar message={null} />);
  expect(screen.getByTestId("match-count").textContent).toBe("2 match the filter");
  // A quote left open: the list and the count are still those of status>=400.
  filter.set_text('status>=400 host:"a');
  rerender(<StatusBar message={null} />);
  expect(filter.get().error).not.toBeNull();
  expect(screen.getByTestId("match-count").textContent).toBe("2 match the last valid filter");
});
