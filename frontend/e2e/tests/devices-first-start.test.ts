import { existsSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { kDeadlineMs, poll, running_proxy_port, start_app, type App } from "../harness";

// The first start in the main window: the two steps that make the proxy useful, one click each.
// The machine's own proxy settings are never touched: the host's system-proxy layer only records
// what the engine was asked, and refuses when told to.
// Reloads and returns once the page has the engine's answer on trust, all the steps wait for.
async function reload_settled(page: Page): Promise<void> {
  const checked = page.waitForResponse(
    (r) => r.url().includes("/__corvane/invoke") && (r.request().postData() ?? "").includes('"get_ca_trust_status"'),
  );
  await page.reload();
  await checked;
  await page.getByTestId("traffic-list").waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe("the first start", () => {
  let app: App;
  const steps = () => app.page.getByTestId("first-start");
  const system_proxy = () => app.hook<{ configured: { host: string; port: number }[]; resets: number }>("system_proxy");

  beforeAll(async () => {
    app = await start_app();
  });
  afterAll(() => app?.close());

  it("trusts the CA and sets the system proxy in one click each, and is gone once done", async () => {
    const port = await running_proxy_port(app.page);
    await steps().waitFor();
    expect(await steps().getByTestId("first-start-ca").textContent()).toContain("Root certificate, for HTTPS");

    await steps().getByTestId("first-start-ca-go").click();
    await poll(() => steps().getByTestId("first-start-ca").textContent()).toContain("Done");
    // Trusted where this user's browsers look (this run's HOME).
    expect(existsSync(join(app.home, ".pki/nssdb/cert9.db"))).toBe(true);

    // A refusal is said at the step, in the engine's words; the second click goes through.
    await app.hook("system_proxy", { refuseNext: "gsettings has no proxy schema" });
    await steps().getByTestId("first-start-proxy-go").click();
    await poll(() => steps().getByTestId("first-start-error").textContent()).toBe(
      "The system proxy could not be set: System proxy configuration failed: gsettings has no proxy schema",
    );
    await steps().getByTestId("first-start-proxy-go").click();
    await poll(() => steps().getByTestId("first-start-proxy").textContent()).toContain("Done");
    expect(await system_proxy()).toEqual({
      configured: [
        { host: "127.0.0.1", port },
        { host: "127.0.0.1", port },
      ],
      resets: 0,
    });
    expect(await steps().locator("strong").textContent()).toContain("All set");

    await reload_settled(app.page);
    expect(await steps().count()).toBe(0);
  });

  it("stays away once put off", async () => {
    const context = await app.browser.newContext();
    context.setDefaultTimeout(kDeadlineMs);
    try {
      const page = await context.newPage();
      await page.goto(app.url);
      const bar = page.getByTestId("first-start");
      await bar.waitFor();
      await bar.getByTestId("first-start-dismiss").click();
      await poll(() => bar.count()).toBe(0);
      await reload_settled(page);
      expect(await bar.count()).toBe(0);
    } finally {
      await context.close();
    }
  });
});
