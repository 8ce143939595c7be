import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

// The traffic rows' menu against the real engine: opened by a right click or by keys on the list,
// each item does what its toolbar button or key does.
describe("the traffic row menu", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  const page = () => app.page;
  const rows = () => page().getByTestId("traffic-row");
  const row = (path: string) => rows().filter({ hasText: path });
  const menu = () => page().getByTestId("row-menu");
  const focused = () => page().evaluate(() => document.activeElement?.getAttribute("data-testid") ?? null);

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    await app.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.url });
    const port = await running_proxy_port(page());
    for (const path of ["/menu/alpha", "/menu/beta", "/menu/gamma"])
      expect(await curl_through(port, `${origin.url}${path}`), app.log()).toMatchObject({ code: 0 });
    await page().waitForFunction(
      () => document.querySelector('[data-testid="traffic-list"]')?.getAttribute("aria-rowcount") === "4",
    );
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("copies the URL of the row right-clicked, and closes", async () => {
    await row("/menu/beta").click({ button: "right" });
    await poll(() => menu().isVisible()).toBe(true);
    expect(await row("/menu/beta").getAttribute("aria-selected")).toBe("true");
    await page().getByTestId("row-menu-copyUrl").click();
    await poll(() => menu().count()).toBe(0);
    await poll(() => page().evaluate(() => navigator.clipboard.readText())).toBe(`${origin.url}/menu/beta`);
  });

  it("drops a marker and then removes it from the row it follows", async () => {
    await row("/menu/alpha").click({ button: "right" });
    await page().getByTestId("row-menu-marker").click();
    await poll(() => row("/menu/gamma").getByTestId("marker").count()).toBe(1);
    await row("/menu/gamma").click({ button: "right" });
    await page().getByTestId("row-menu-removeMarker").click();
    await poll(async () => (await invoke<{ markers: unknown[] }>(page(), "get_request_markers")).markers.length).toBe(
      0,
    );
  });

  it("opens the replay editor of the exchange in the inspector", async () => {
    await row("/menu/beta").click({ button: "right" });
    await page().getByTestId("row-menu-replay").click();
    await poll(() => page().getByTestId("replay-url").inputValue()).toBe(`${origin.url}/menu/beta`);
    await poll(() => page().evaluate(() => !!document.activeElement?.closest('[data-testid="detail-pane"]'))).toBe(
      true,
    );
  });

  it("makes a Map Local rule from the exchange", async () => {
    await row("/menu/gamma").click({ button: "right" });
    await page().getByTestId("row-menu-mapLocal").click();
    const form = page().getByTestId("rule-tool-mapLocal").getByTestId("rule-form");
    await poll(() => form.getByTestId("field-urlPattern").inputValue()).toContain("/menu/gamma");
  });

  it("opens by Shift+F10 on the list and removes the exchange at the cursor by keys", async () => {
    await row("/menu/alpha").click();
    await page().keyboard.press("Shift+F10");
    await poll(() => menu().isVisible()).toBe(true);
    for (let i = 0; i < 12 && (await focused()) !== "row-menu-remove"; i++) await page().keyboard.press("ArrowDown");
    expect(await focused()).toBe("row-menu-remove");
    await page().keyboard.press("Enter");
    await poll(() => rows().count()).toBe(2);
    expect(await row("/menu/alpha").count()).toBe(0);
    // The focus went back to the list, so its keys go on working.
    expect(await focused()).toBe("traffic-list");
  });
});
