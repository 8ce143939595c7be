import { existsSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { running_proxy_port, start_app, type App } from "../harness";

const poll = <T>(fn: () => T | Promise<T>, options?: { timeout?: number }) => expect.poll(fn, { timeout: 20_000, interval: 50, ...options });

// The first start in the main window: the two steps that make the proxy useful, one click each.
// The machine's own proxy settings are never touched: the test answers `configure_system_proxy`
// itself and checks what the page asked for.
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
  const asked: unknown[] = [];
  let refuse_once = true;
  const steps = () => app.page.getByTestId("first-start");

  const answer_system_proxy = (page: Page) =>
    page.route("**/__corvane/invoke", async (route) => {
      const message = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string; args?: unknown };
      if (message.cmd !== "configure_system_proxy") return route.continue();
      asked.push(message.args);
      const value = refuse_once ? { type: "systemProxyFailed", message: "gsettings has no proxy schema" } : null;
      const ok = !refuse_once;
      refuse_once = false;
      await route.fulfill({ body: JSON.stringify({ ok, value }) });
    });

  beforeAll(async () => {
    app = await start_app();
    await answer_system_proxy(app.page);
  });
  afterAll(() => app?.close());

  it("trusts the CA and sets the system proxy in one click each, and is gone once done", async () => {
    const port = await running_proxy_port(app.page);
    await steps().waitFor();
    expect(await steps().getByTestId("first-start-ca").textContent()).toContain("Trust Corvane's root certificate");

    await steps().getByTestId("first-start-ca-go").click();
    await poll(() => steps().getByTestId("first-start-ca").textContent()).toContain("Done");
    // Trusted where this user's browsers look (this run's HOME).
    expect(existsSync(join(app.home, ".pki/nssdb/cert9.db"))).toBe(true);

    // A refusal is said at the step, in the engine's words; the second click goes through.
    await steps().getByTestId("first-start-proxy-go").click();
    await poll(() => steps().getByTestId("first-start-error").textContent()).toBe(
      "The system proxy could not be set: System proxy configuration failed: gsettings has no proxy schema",
    );
    await steps().getByTestId("first-start-proxy-go").click();
    await poll(() => steps().getByTestId("first-start-proxy").textContent()).toContain("Done");
    expect(asked).toEqual([
      { host: "127.0.0.1", port },
      { host: "127.0.0.1", port },
    ]);
    expect(await steps().locator("strong").textContent()).toContain("All set");

    await reload_settled(app.page);
    expect(await steps().count()).toBe(0);
  });

  it("stays away once put off", async () => {
    const context = await app.browser.newContext();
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
