// The exchange pane's keys as its key help lists them, pressed from the list, from the pane itself
// (where F6 puts the focus) and from its tabs: each chooses the tab or copies the URL, the list's
// selection stays where it was, and a focus in the pane follows the tab chosen.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, poll, running_proxy_port, start_app, start_origin, until, type App } from "../harness";

describe("the exchange pane's keys from the list, the pane and its tabs", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  const page = () => app.page;
  const row = (path: string) => page().getByTestId("traffic-row").filter({ hasText: path }).first();
  const focused = () =>
    page().evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.testid ?? "elsewhere");
  // The inspector's tabs in order, and which one is chosen.
  const tabs = () =>
    page()
      .getByTestId("inspector")
      .evaluate((el) => {
        const all = [...el.querySelectorAll<HTMLElement>('[role="tab"]')];
        return {
          ids: all.map((t) => t.dataset.testid!),
          chosen: all.findIndex((t) => t.getAttribute("aria-selected") === "true"),
        };
      });
  const selected = () =>
    page()
      .getByTestId("traffic-row")
      .evaluateAll((rows) => rows.filter((r) => r.getAttribute("aria-selected") === "true").map((r) => r.textContent));

  // Puts the focus where the key is pressed: on the list, on the pane by F6 from the list, or on
  // the tab chosen now.
  async function focus_on(place: "list" | "pane" | "tab") {
    await page().getByTestId("traffic-list").focus();
    if (place === "pane") {
      await page().keyboard.press("F6");
      await poll(focused).toBe("detail-pane");
    } else if (place === "tab") {
      const { ids, chosen } = await tabs();
      await page().getByTestId(ids[chosen]!).focus();
    }
  }

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    await app.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.url });
    const port = await running_proxy_port(page());
    // Rows enough that a page down would move the selection off the first.
    const urls = Array.from({ length: 6 }, (_, i) => `${origin.url}/tabs/${i}`);
    expect((await curl_through(port, urls[0]!, ...urls.slice(1))).code).toBe(0);
    await until("every exchange is listed", async () =>
      (await page().getByTestId("traffic-row").count()) === 6 ? true : undefined,
    );
    await row("/tabs/0").click();
    await page().getByTestId("insp-tab-overview").click();
  }, 60_000);
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it.each([
    ["list", "Control+PageDown", 1],
    ["list", "]", 1],
    ["list", "Control+PageUp", -1],
    ["list", "[", -1],
    ["pane", "Control+PageDown", 1],
    ["pane", "]", 1],
    ["pane", "Control+PageUp", -1],
    ["pane", "[", -1],
    ["tab", "Control+PageDown", 1],
    ["tab", "]", 1],
    ["tab", "Control+PageUp", -1],
    ["tab", "[", -1],
  ] as const)("from the %s, %s chooses the tab %i on", async (place, key, by) => {
    const before = await tabs();
    const rows_before = await selected();
    await focus_on(place);
    await page().keyboard.press(key);
    const want = (before.chosen + by + before.ids.length) % before.ids.length;
    await poll(async () => (await tabs()).chosen).toBe(want);
    // From the list the focus stays there for its own keys; in the pane it goes with the tab.
    await poll(focused).toBe(place === "list" ? "traffic-list" : before.ids[want]);
    expect(await selected()).toEqual(rows_before);
    expect(app.errors).toEqual([]);
  });

  it.each(["list", "pane", "tab"] as const)("from the %s, Ctrl+Shift+C copies the exchange's URL", async (place) => {
    await page().evaluate(() => navigator.clipboard.writeText("nothing yet"));
    await focus_on(place);
    await page().keyboard.press("Control+Shift+C");
    await poll(() => page().evaluate(() => navigator.clipboard.readText())).toBe(`${origin.url}/tabs/0`);
  });
});
