// The traffic list walked by keys over more rows than fit: the row reached is always in sight,
// below the sticky header, and the list stays on the last row a quick run of keys reached.
import { request } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

const kRequests = 400;

// One request through the proxy, as a client configured with it sends it.
function get_through(port: number, url: string): Promise<void> {
  return new Promise((done) => {
    const req = request({ host: "127.0.0.1", port, path: url, headers: { host: new URL(url).host } }, (res) => {
      res.resume();
      res.on("end", () => done());
    });
    req.on("error", () => done());
    req.end();
  });
}

describe("the traffic list by keys", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  const page = () => app.page;
  const list = () => page().getByTestId("traffic-list");
  // Where the cursor row is against the list's visible area under its header.
  const cursor = () =>
    page().evaluate(() => {
      const el = document.querySelector<HTMLElement>('[data-testid="traffic-list"]')!;
      const head = el.querySelector(".traffic-head")!.getBoundingClientRect();
      const row = el.querySelector(".trow.cursor")?.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      return {
        path: el.querySelector(".trow.cursor")?.textContent ?? null,
        in_sight: !!row && row.top >= head.bottom - 0.5 && row.bottom <= box.top + el.clientHeight + 0.5,
        scroll: el.scrollTop,
      };
    });

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    const port = await running_proxy_port(page());
    let next = 0;
    await Promise.all(
      Array.from({ length: 8 }, async () => {
        while (next < kRequests) await get_through(port, `${origin.url}/r${next++}`);
      }),
    );
    await page().waitForFunction(
      (n) => document.querySelector('[data-testid="traffic-list"]')?.getAttribute("aria-rowcount") === String(n),
      kRequests + 1,
    );
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("shows the first row below the header after Home, and the last after End", async () => {
    await list().focus();
    await page().keyboard.press("End");
    await poll(async () => (await cursor()).in_sight).toBe(true);
    for (let i = 0; i < 5; i++) await page().keyboard.press("ArrowDown");
    await page().keyboard.press("Home");
    // The list scrolls first and draws the row it reached a frame later: both are waited for.
    await poll(async () => cursor()).toMatchObject({ scroll: 0, in_sight: true });
    // With the first rows scrolled out of sight, a step down to one of them brings it below the header.
    await list().evaluate((el) => (el.scrollTop = 3 * 24));
    await page().keyboard.press("ArrowDown");
    await poll(async () => cursor()).toMatchObject({ scroll: 24, in_sight: true });
  });

  it("settles on the last row a quick run of keys reached", async () => {
    await list().focus();
    for (let round = 0; round < 6; round++) {
      for (const key of ["End", "ArrowUp", "PageUp", "Home"]) await page().keyboard.press(key);
      const settled = await list().evaluate(async (el) => {
        for (let i = 0; i < 20; i++) await new Promise(requestAnimationFrame);
        return el.scrollTop;
      });
      expect(settled, `round ${round}`).toBe(0);
      expect((await cursor()).in_sight).toBe(true);
    }
  });
});
