// The app's links against the real engine: an "openSettings" link, queued before the main window
// loaded or announced while it runs, opens the settings at its section, and an open settings
// window switches to it. The shell's queue is answered here, since only the operating system
// fills it.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { start_app, type App } from "../harness";
import { allow_injected_events, emit } from "../engine_events";

type Call = { cmd?: string; args?: Record<string, unknown> };

// Answers take_pending_deep_links from `queue` (emptied as the shell's queue is); records the
// other calls and lets them through to the engine.
async function answer_links(page: Page, queue: unknown[], calls: Call[]): Promise<void> {
  await page.route("**/__corvane/invoke", async (route) => {
    const message = JSON.parse(route.request().postData() ?? "{}") as Call;
    if (message.cmd === "take_pending_deep_links") {
      const taken = queue.splice(0);
      await route.fulfill({ body: JSON.stringify({ ok: true, value: taken }) });
      return;
    }
    calls.push(message);
    await route.continue();
  });
}

describe("links of the app's own scheme", () => {
  let app: App;
  const queue: unknown[] = [];
  const calls: Call[] = [];
  beforeAll(async () => {
    // Opened first as a settings window, which takes no links, so only the main window loaded below
    // can take the one waiting.
    app = await start_app({ query: "?settings=1" });
    await answer_links(app.page, queue, calls);
    queue.push({ type: "openSettings", section: "health" });
    await allow_injected_events(app.page, app.url);
  });
  afterAll(async () => {
    await app?.close();
  });

  it("opens the settings at the section of a link that came before the window loaded", async () => {
    const { page } = app;
    await page.getByTestId("settings-overlay").waitFor({ timeout: 15_000 });
    await page.getByTestId("settings-section-health").waitFor();
    expect(await page.getByTestId("settings-tab-health").getAttribute("aria-selected")).toBe("true");
    // The settings window was asked for first, at that section; the test host opens no window.
    const asked = calls.find((c) => c.cmd === "open_tool_window");
    expect(asked?.args?.options).toMatchObject({ label: "settings", url: "/?settings=1&section=health" });
    expect(queue).toEqual([]);
  });

  it("follows a link announced while it runs, and an open settings window switches to it", async () => {
    const { page } = app;
    const settings = await app.context.newPage();
    await settings.goto(app.url + "?settings=1&section=health");
    await settings.getByTestId("settings-section-health").waitFor();

    queue.push({ type: "openSettings", section: "proxy" });
    await emit(page, "deep-link:pending", null);
    await page.getByTestId("settings-section-proxy").waitFor({ timeout: 15_000 });
    await settings.getByTestId("settings-section-proxy").waitFor({ timeout: 15_000 });
    expect(new URL(settings.url()).searchParams.get("section")).toBe("proxy");
    await settings.close();
  });

  it("opens the first section for a link without one, and keys move between sections", async () => {
    const { page } = app;
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByTestId("settings-overlay").count()).toBe(0);
    queue.push({ type: "openSettings", section: null });
    await emit(page, "deep-link:pending", null);
    await page.getByTestId("settings-section-proxy").waitFor({ timeout: 15_000 });
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-section"))).toBe("proxy");
    await page.keyboard.press("ArrowDown");
    await page.getByTestId("settings-section-network").waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-section"))).toBe("network");
    await page.keyboard.press("End");
    await page.getByTestId("settings-section-about").waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByTestId("settings-overlay").count()).toBe(0);
  });

  it("sends a connectMcpClient link to the MCP page with its client and scope", async () => {
    const { page } = app;
    calls.length = 0;
    queue.push({ type: "connectMcpClient", client: "cursor", scope: "workspace" });
    await emit(page, "deep-link:pending", null);
    await expect
      .poll(() => calls.find((c) => c.cmd === "open_tool_window")?.args?.options, { timeout: 15_000 })
      .toMatchObject({ label: "settings", url: "/?settings=1&section=mcp&client=cursor&scope=workspace" });
    await page.getByTestId("settings-overlay").waitFor();
  });
});
