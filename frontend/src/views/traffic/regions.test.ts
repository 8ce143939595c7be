// @vitest-environment jsdom
// The regions F6 walks: where the focus lands in each, and the order from wherever it is.
import { afterEach, describe, expect, it } from "vitest";
import { next_region, shown_regions } from "./regions";

afterEach(() => document.body.replaceChildren());

function window_with({ sources, pane, rules }: { sources: boolean; pane: boolean; rules: boolean }) {
  document.body.innerHTML = `
    <div class="main-window">
      <div class="body">
        <nav class="sidebar"><h2>Sources</h2>${sources ? '<div tabindex="0" data-testid="sources"></div>' : "<p>none</p>"}</nav>
        <main><input data-testid="filter-input"><div tabindex="0" data-testid="traffic-list"></div></main>
        <section tabindex="-1" data-testid="detail-pane" ${pane ? "" : "hidden"}></section>
      </div>
      ${rules ? '<section data-testid="rules-panel"><button role="tab" tabindex="-1">Map Local</button><button role="tab" tabindex="0" id="on">Block List</button></section>' : ""}
    </div>`;
  return (selector: string) => document.querySelector<HTMLElement>(selector)!;
}

const walk = (from: Element | null, back: boolean, steps: number) => {
  const seen: string[] = [];
  let at = from;
  for (let i = 0; i < steps; i++) {
    const next = next_region(shown_regions(), at, back)!.target;
    seen.push(next.dataset.testid ?? next.id);
    at = next;
  }
  return seen;
};

describe("the regions F6 walks", () => {
  it("starts from the page's body at the first region, or going back at the last, and goes round", () => {
    window_with({ sources: true, pane: true, rules: true });
    expect(walk(document.body, false, 6)).toEqual([
      "sources",
      "filter-input",
      "traffic-list",
      "detail-pane",
      "on",
      "sources",
    ]);
    expect(walk(document.body, true, 2)).toEqual(["on", "detail-pane"]);
  });

  it("passes over a region with nothing to focus and one that is hidden", () => {
    window_with({ sources: false, pane: false, rules: false });
    expect(walk(document.body, false, 3)).toEqual(["filter-input", "traffic-list", "filter-input"]);
  });

  it("goes on from the region that holds the focus, not only from its own element", () => {
    const $ = window_with({ sources: true, pane: true, rules: true });
    expect(walk($('[role="tab"]'), false, 1)).toEqual(["sources"]);
  });
});
