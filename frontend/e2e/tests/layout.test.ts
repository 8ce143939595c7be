// The main window at the sizes people use: nothing in the toolbar clipped, overlapping or off
// screen, every action still reached by keys.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

const kSizes = [
  [1400, 900],
  [1100, 800],
  [900, 700],
] as const;

type Box = { id: string; text: string; left: number; right: number; top: number; bottom: number; clipped: boolean };

describe("the main window at three sizes", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    const port = await running_proxy_port(app.page);
    for (const path of ["/api/users?page=2", "/admin/panel"])
      expect((await curl_through(port, `${origin.url}${path}`)).code).toBe(0);
    await app.page.getByTestId("traffic-row").nth(1).waitFor();
    // A marker, so the markers menu shows too.
    await app.page.getByTestId("add-marker").click();
    await app.page.getByTestId("markers-menu").waitFor();
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  const toolbar_boxes = () =>
    app.page.locator(".toolbar").evaluate((bar) =>
      [...bar.querySelectorAll<HTMLElement>("button, .proxy-state")]
        .filter((el) => el.offsetParent !== null && !el.closest(".menu-popup"))
        .map((el) => {
          const r = el.getBoundingClientRect();
          return {
            id: el.dataset.testid ?? el.textContent ?? "",
            text: el.textContent ?? "",
            left: r.left,
            right: r.right,
            top: r.top,
            bottom: r.bottom,
            // Text cut short or broken onto a second line inside its button.
            clipped: el.scrollWidth > el.clientWidth + 1 || r.height > 40,
          };
        }),
    ) as Promise<Box[]>;

  it.each(kSizes)("at %i x %i every toolbar control is whole, apart and on screen", async (width, height) => {
    await app.page.setViewportSize({ width, height });
    await poll(async () => (await toolbar_boxes()).every((b) => b.right <= width)).toBe(true);
    const boxes = await toolbar_boxes();
    expect(boxes.map((b) => b.id)).toEqual(
      expect.arrayContaining([
        "proxy-toggle",
        "add-marker",
        "markers-menu",
        "remove-selected",
        "clear",
        "compare",
        "export-har",
        "tools-menu",
      ]),
    );
    for (const b of boxes) {
      expect(b.right, b.id).toBeLessThanOrEqual(width);
      expect(b.left, b.id).toBeGreaterThanOrEqual(0);
      expect(b.clipped, `${b.id} (${b.text}) is clipped`).toBe(false);
    }
    for (const [i, a] of boxes.entries())
      for (const b of boxes.slice(i + 1)) {
        const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
        expect(apart, `${a.id} overlaps ${b.id}`).toBe(true);
      }
  });

  it("walks every toolbar action with Tab at the narrowest size", async () => {
    await app.page.setViewportSize({ width: 900, height: 700 });
    // With a row selected, Remove and Compare are live too.
    await app.page.getByTestId("traffic-list").focus();
    await app.page.keyboard.press("Home");
    const wanted = [
      "proxy-toggle",
      "record",
      "add-marker",
      "markers-menu",
      "remove-selected",
      "clear",
      "compare",
      "export-har",
      "tools-menu",
    ];
    await app.page.getByTestId("proxy-toggle").focus();
    const seen = new Set<string>();
    for (let i = 0; i < 30 && !wanted.every((w) => seen.has(w)); i++) {
      seen.add(await app.page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.testid ?? ""));
      await app.page.keyboard.press("Tab");
    }
    expect([...seen]).toEqual(expect.arrayContaining(wanted));
  });

  // The main window's smallest size too (the desktop shell allows no narrower window).
  it.each([...kSizes, [800, 600] as const])(
    "at %i x %i the list shows its leading columns and the pane stays on screen",
    async (width, height) => {
      await app.page.setViewportSize({ width, height });
      // Chosen by keys: a mouse click from the test would scroll the row's middle into view.
      await app.page.getByTestId("traffic-list").focus();
      await app.page.keyboard.press("Home");
      await app.page.getByTestId("insp-overview").waitFor();
      const seen = () =>
        app.page.evaluate(() => {
          const list = document.querySelector<HTMLElement>('[data-testid="traffic-list"]')!;
          const view = list.getBoundingClientRect();
          const right = Math.min(view.right, document.documentElement.clientWidth);
          const shown = Object.fromEntries(
            [...list.querySelectorAll<HTMLElement>('[role="columnheader"]')].map((h) => {
              const r = h.getBoundingClientRect();
              return [
                h.textContent?.replace(/[▲▼]/g, "").trim() ?? "",
                Math.max(0, Math.min(r.right, right) - Math.max(r.left, view.left)) / r.width,
              ];
            }),
          );
          const pane = document.querySelector(".main-window > .body > .pane")!.getBoundingClientRect();
          return {
            shown,
            scrolled: list.scrollLeft,
            pane_right: pane.right,
            page_width: document.documentElement.scrollWidth,
          };
        });
      await poll(async () => (await seen()).shown.Host).toBe(1);
      const { shown, scrolled, pane_right, page_width } = await seen();
      expect(scrolled).toBe(0);
      expect(shown.Status).toBe(1);
      expect(shown.Method).toBe(1);
      // Enough of the path to read where the request went.
      expect(shown.Path).toBeGreaterThan(0.4);
      expect(pane_right).toBeLessThanOrEqual(width);
      expect(page_width).toBeLessThanOrEqual(width);
    },
  );
});
