import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, start_app, start_origin, type App } from "../harness";

// The main window against the real engine: the page starts the proxy, curl's exchanges show as
// rows, and the filter, the markers, removal and clearing work as a user would drive them.
describe("the traffic list", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  let port = 0;
  const rows = () => app.page.getByTestId("traffic-row");

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("starts the proxy at load and says so", async () => {
    await poll(() => invoke<{ isRunning: boolean; port: number }>(app.page, "get_proxy_status")).toMatchObject({
      isRunning: true,
    });
    port = (await invoke<{ port: number }>(app.page, "get_proxy_status")).port;
    await poll(() => app.page.getByTestId("proxy-state").textContent()).toContain(`Port ${port}`);
    await poll(() => app.page.getByTestId("status-proxy").textContent()).toContain(`127.0.0.1:${port}`);
  });

  it("shows each exchange curl sends, with its response", async () => {
    for (const path of ["/e2e/alpha", "/e2e/beta", "/e2e/gamma"]) {
      const sent = await curl_through(port, `${origin.url}${path}`);
      expect(sent, app.log()).toMatchObject({ code: 0 });
    }
    await poll(() => rows().count()).toBe(3);
    const beta = rows().filter({ hasText: "/e2e/beta" });
    await poll(() => beta.locator(".c-status").textContent()).toBe("200");
    expect(await beta.locator(".c-host").textContent()).toBe("127.0.0.1");
    expect(await app.page.getByTestId("exchange-count").textContent()).toBe("3 exchanges");
  });

  it("narrows the list as the filter is typed, and points at a fault", async () => {
    const input = app.page.getByTestId("filter-input");
    await input.fill("path:/e2e/beta");
    await poll(() => rows().count()).toBe(1);
    await poll(() => app.page.getByTestId("match-count").textContent()).toBe("1 matches the filter");
    await input.fill("path:/e2e/beta hots:x");
    await poll(() => app.page.getByTestId("filter-error").textContent()).toContain("“hots”");
    expect(await app.page.getByTestId("filter-error").textContent()).toContain("column 16");
    await input.fill("");
    await poll(() => rows().count()).toBe(3);
  });

  it("saves the filter in the bar and lists it", async () => {
    const input = app.page.getByTestId("filter-input");
    await input.fill("path:/e2e/gamma");
    await app.page.getByTestId("saved-filters").click();
    await app.page.getByTestId("saved-create").click();
    await app.page.getByTestId("saved-name").fill("Gamma only");
    await app.page.getByTestId("saved-name").press("Enter");
    await poll(async () =>
      (await invoke<{ name: string }[]>(app.page, "get_saved_filters")).map((f) => f.name),
    ).toEqual(["Gamma only"]);
    await app.page.getByTestId("saved-filters").click();
    await poll(() => app.page.getByRole("menuitem", { name: "Gamma only" }).count()).toBe(1);
    await app.page.keyboard.press("Escape");
    await input.fill("");
  });

  it("drops a marker after the newest exchange by key, and removes it", async () => {
    await app.page.getByTestId("traffic-list").focus();
    await app.page.keyboard.press("Control+m");
    const badge = rows().filter({ hasText: "/e2e/gamma" }).getByTestId("marker");
    await poll(() => badge.count()).toBe(1);
    await badge.click();
    await poll(() => app.page.getByTestId("marker").count()).toBe(0);
  });

  it("removes the selected rows by key, then clears everything", async () => {
    await rows().filter({ hasText: "/e2e/alpha" }).click();
    await rows()
      .filter({ hasText: "/e2e/beta" })
      .click({ modifiers: ["Shift"] });
    await app.page.keyboard.press("Delete");
    await poll(() => rows().count()).toBe(1);
    expect((await invoke<{ url: string }[]>(app.page, "get_requests")).map((r) => new URL(r.url).pathname)).toEqual([
      "/e2e/gamma",
    ]);
    await app.page.keyboard.press("Control+Shift+K");
    await poll(() => rows().count()).toBe(0);
    expect(await app.page.getByTestId("exchange-count").textContent()).toBe("0 exchanges");
  });
});
