// The list's room at 1400 x 900 with more rows than it shows: beside the exchange pane Path keeps
// room for a typical path, the other columns giving up theirs with every header readable; a
// column's resize grip takes a press on either side of the column's edge; and the selected row
// stays in sight when an area opening under the list takes its height.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, until, type App } from "../harness";

const kRows = 60;
const bulk = (i: number) => `/bulk/${String(i).padStart(4, "0")}?k=${i % 10}`;

describe("the list's room", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  const page = () => app.page;
  const list = () => page().getByTestId("traffic-list");
  const header = (name: string) =>
    list()
      .getByRole("columnheader")
      .filter({ has: page().getByRole("button", { name, exact: true }) });

  // Each header's drawn width, and those whose text (with its sort mark) is cut.
  const heads = () =>
    list().evaluate((el) => {
      const out = { widths: {} as Record<string, number>, cut: [] as string[] };
      for (const h of el.querySelectorAll<HTMLElement>('[role="columnheader"]')) {
        const b = h.querySelector("button")!;
        const name = b.firstChild!.textContent!;
        out.widths[name] = h.getBoundingClientRect().width;
        if (b.scrollWidth > b.clientWidth) out.cut.push(name);
      }
      return out;
    });
  const path_cell = (i: number) =>
    page()
      .getByTestId("traffic-row")
      .filter({ hasText: bulk(i) })
      .locator(".c-path")
      .evaluate((c) => ({ text: c.textContent, whole: c.scrollWidth <= c.clientWidth }));

  beforeAll(async () => {
    [app, origin] = await Promise.all([
      start_app({ viewport: { width: 1400, height: 900 }, scrollbars: true }),
      start_origin(),
    ]);
    const port = await running_proxy_port(page());
    const urls = Array.from({ length: kRows }, (_, i) => `${origin.url}${bulk(i)}`);
    const sent = await curl_through(port, urls.shift()!, ...urls);
    expect(sent.code, sent.stderr).toBe(0);
    await until("every exchange is listed", async () =>
      (await list().getAttribute("aria-rowcount")) === String(kRows + 1) ? true : undefined,
    );
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("keeps 200 px for Path beside the pane, the other columns giving up room with every header whole", async () => {
    await list().focus();
    await page().keyboard.press("End");
    await page().getByTestId("inspector").waitFor();
    expect(
      await page()
        .getByTestId("detail-pane")
        .evaluate((el) => Math.round(el.getBoundingClientRect().width)),
    ).toBe(480);
    const open = await heads();
    expect(open.widths.Path).toBeGreaterThanOrEqual(199.5);
    expect(open.cut).toEqual([]);
    expect(await list().evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    expect(await path_cell(kRows - 1)).toEqual({ text: bulk(kRows - 1), whole: true });
    // Sorted by a column that gave up room, its header still shows its sort mark whole.
    for (const name of ["Host", "Type", "Size"]) {
      await header(name).getByRole("button").click();
      await poll(() => header(name).getAttribute("aria-sort")).toBe("ascending");
      expect((await heads()).cut, `sorted by ${name}`).toEqual([]);
    }
    await header("Time").getByRole("button").click();
    await poll(() => header("Time").getAttribute("aria-sort")).toBe("ascending");

    // Folded away, the pane's room goes back to the columns that gave it up, then to Path.
    await list().focus();
    await page().keyboard.press("Escape");
    await poll(async () => (await heads()).widths.Path!).toBeGreaterThan(open.widths.Path! + 300);
    const closed = await heads();
    expect(closed.widths).toMatchObject({ Host: 106, Type: 96, Size: 64, Time: 100 });
    for (const [name, width] of Object.entries(open.widths))
      expect(closed.widths[name], name).toBeGreaterThanOrEqual(width);
  });

  it("resizes, never sorts, by a press on either half of a column's grip", async () => {
    const host = header("Host");
    const grip = (await host.locator(".resize").boundingBox())!;
    const edge = (await host.boundingBox())!;
    // The grip's outer half lies over the next header.
    expect(grip.x + grip.width).toBeGreaterThan(edge.x + edge.width + 2);
    const y = grip.y + grip.height / 2;
    for (const x of [grip.x + 2, grip.x + grip.width - 2]) {
      const under = await page().evaluate(
        ([px, py]) => {
          const el = document.elementFromPoint(px!, py!) as HTMLElement;
          return { grip: el.classList.contains("resize"), cursor: getComputedStyle(el).cursor };
        },
        [x, y] as const,
      );
      expect(under, `at ${x - edge.x - edge.width} px from the edge`).toEqual({ grip: true, cursor: "col-resize" });
    }
    const before = (await heads()).widths.Host!;
    const x = grip.x + grip.width - 2;
    await page().mouse.click(x, y);
    await page().mouse.move(x, y);
    await page().mouse.down();
    await page().mouse.move(x + 30, y, { steps: 3 });
    await page().mouse.up();
    await poll(async () => Math.round((await heads()).widths.Host!)).toBe(Math.round(before + 30));
    expect(await header("Path").getAttribute("aria-sort")).toBe("none");
    expect(await header("Time").getAttribute("aria-sort")).toBe("ascending");
    await page().getByTestId("traffic-head").click({ button: "right" });
    await page().getByTestId("column-reset").click();
    await poll(async () => Math.round((await heads()).widths.Host!)).toBe(Math.round(before));
  });

  it.each([
    ["Control+Shift+L", "rules-panel"],
    ["Control+Shift+S", "sessions-panel"],
  ])("keeps the last row, selected, in sight when %s opens an area under the list", async (key, panel) => {
    await list().focus();
    await page().keyboard.press("End");
    const selected = page().locator('[data-testid="traffic-row"][aria-selected="true"]');
    await poll(() => selected.getAttribute("aria-rowindex")).toBe(String(kRows + 1));
    const text = await selected.textContent();
    const height = await list().evaluate((el) => el.clientHeight);
    await page().keyboard.press(key);
    await page().getByTestId(panel).waitFor();
    await poll(() => list().evaluate((el) => el.clientHeight)).toBeLessThan(height - 100);
    const sight = () =>
      list().evaluate((el) => {
        const row = el.querySelector('[data-testid="traffic-row"][aria-selected="true"]');
        if (!row) return "not drawn";
        const r = row.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        const head = el.querySelector('[data-testid="traffic-head"]')!.getBoundingClientRect();
        return r.top >= head.bottom - 0.5 && r.bottom <= box.top + el.clientTop + el.clientHeight + 0.5
          ? "in sight"
          : "out of sight";
      });
    await poll(sight).toBe("in sight");
    expect(await selected.textContent()).toBe(text);
    await page().keyboard.press(key);
    await poll(() => page().getByTestId(panel).count()).toBe(0);
  });

  it("gives every header its room beside the pane in French too", async () => {
    await invoke(page(), "set_app_language", { language: "fr" });
    await page().reload();
    await poll(() => list().getAttribute("aria-rowcount")).toBe(String(kRows + 1));
    await list().focus();
    await page().keyboard.press("End");
    await page().getByTestId("inspector").waitFor();
    await poll(async () => (await heads()).widths.Chemin ?? 0).toBeGreaterThanOrEqual(199.5);
    expect((await heads()).cut).toEqual([]);
    await invoke(page(), "set_app_language", { language: "en" });
  });
});
