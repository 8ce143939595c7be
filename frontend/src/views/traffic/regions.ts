// The window's regions that F6 and Shift+F6 walk: the sidebar, the filter bar, the list, the
// exchange pane and the areas under the list, in that order, each where it is shown.
const kRegions = [
  ".main-window > .body > .sidebar",
  '[data-testid="filter-input"]',
  '[data-testid="traffic-list"]',
  '[data-testid="detail-pane"]',
  '[data-testid="rules-panel"]',
  '[data-testid="sessions-panel"]',
];

const kTabbable = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

// Where the focus goes in a region: the region itself when it takes focus, else the first control
// inside it that the Tab key reaches. A region with neither is passed over.
export function region_target(region: HTMLElement): HTMLElement | null {
  if (region.hasAttribute("tabindex") || region.matches("input, textarea, select, button")) return region;
  return (
    [...region.querySelectorAll<HTMLElement>(kTabbable)].find(
      (el) => !el.hasAttribute("disabled") && el.tabIndex >= 0,
    ) ?? null
  );
}

// The regions shown now, in the walk's order, each with where the focus lands in it.
export function shown_regions(root: ParentNode = document): { region: HTMLElement; target: HTMLElement }[] {
  const out: { region: HTMLElement; target: HTMLElement }[] = [];
  for (const selector of kRegions) {
    const region = root.querySelector<HTMLElement>(selector);
    if (!region || region.closest("[hidden]")) continue;
    const target = region_target(region);
    if (target) out.push({ region, target });
  }
  return out;
}

// The next region from the one holding `active` (the first, or going back the last, when the
// focus is in none of them).
export function next_region<R extends { region: HTMLElement }>(
  regions: readonly R[],
  active: Element | null,
  back: boolean,
): R | null {
  if (regions.length === 0) return null;
  const at = regions.findIndex((r) => active !== null && r.region.contains(active));
  if (at < 0) return regions[back ? regions.length - 1 : 0]!;
  return regions[(at + (back ? -1 : 1) + regions.length) % regions.length]!;
}
