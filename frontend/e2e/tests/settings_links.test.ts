// The app's links against the real engine: an "openSettings" link, queued before the main window
// loaded or announced while it runs, opens the settings at its section, and an open settings
// window switches to it. The links reach the engine as the desktop hands them over (the host's
// "open_urls" hook), so the engine queues them and announces "deep-link:pending" itself.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { invoke, poll, start_app, type App } from "../harness";

type Call = { cmd?: string; args?: Record<string, unknown> };

// Records the page's calls on their way to the engine.
async function record_calls(page: Page, calls: Call[]): Promise<void> {
  await page.route("**/__corvane/invoke", async (route) => {
    calls.push(JSON.parse(route.request().postData() ?? "{}") as Call);
    await route.continue();
  });
}

describe("links of the app's own scheme", () => {
  let app: App;
  const calls: Call[] = [];
  const open = (url: string) => app.hook("open_urls", { urls: [url] });
  beforeAll(async () => {
    // Opened first as a settings window, which takes no links, so only the main window loaded below
    // can take the one waiting; the engine's announcement is awaited there, so the link is queued
    // before the main window loads.
    app = await start_app({ query: "?settings=1" });
    await record_calls(app.page, calls);
    await app.page.getByTestId("settings-section-proxy").waitFor();
    // The listener is in place before the link is handed over, or its announcement could go by unseen.
    await app.page.evaluate(async () => {
      const w = window as unknown as { announced?: Promise<void> };
      let announce = () => {};
      w.announced = new Promise<void>((r) => (announce = r));
      await window.__CORVANE__!.listen("deep-link:pending", () => announce());
    });
    await open("corvane://settings/health");
    await app.page.evaluate(() => (window as unknown as { announced: Promise<void> }).announced);
    await app.page.goto(app.url);
  });
  afterAll(async () => {
    await app?.close();
  });

  it("opens the settings at the section of a link that came before the window loaded", async () => {
    const { page } = app;
    await page.getByTestId("settings-overlay").waitFor();
    await page.getByTestId("settings-section-health").waitFor();
    expect(await page.getByTestId("settings-tab-health").getAttribute("aria-selected")).toBe("true");
    // The settings window was asked for first, at that section; the test host opens no window.
    const asked = calls.find((c) => c.cmd === "open_tool_window");
    expect(asked?.args?.options).toMatchObject({ label: "settings", url: "/?settings=1&section=health" });
    // Taken once: the engine's queue is empty now.
    expect(await invoke(page, "take_pending_deep_links")).toEqual([]);
  });

  it("follows a link announced while it runs, and an open settings window switches to it", async () => {
    const { page } = app;
    const settings = await app.context.newPage();
    await settings.goto(app.url + "?settings=1&section=health");
    await settings.getByTestId("settings-section-health").waitFor();

    await open("corvane://settings/proxy");
    await page.getByTestId("settings-section-proxy").waitFor();
    await settings.getByTestId("settings-section-proxy").waitFor();
    expect(new URL(settings.url()).searchParams.get("section")).toBe("proxy");
    await settings.close();
  });

  it("opens the first section for a link without one, and keys move between sections", async () => {
    const { page } = app;
    await page.keyboard.press("Escape");
    await poll(() => page.getByTestId("settings-overlay").count()).toBe(0);
    await open("corvane://settings");
    await page.getByTestId("settings-section-proxy").waitFor();
    await poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-section"))).toBe("proxy");
    await page.keyboard.press("ArrowDown");
    await page.getByTestId("settings-section-network").waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-section"))).toBe("network");
    await page.keyboard.press("End");
    await page.getByTestId("settings-section-about").waitFor();
    await page.keyboard.press("Escape");
    await poll(() => page.getByTestId("settings-overlay").count()).toBe(0);
  });

  it("sends a connectMcpClient link to the MCP page with its client and scope", async () => {
    const { page } = app;
    calls.length = 0;
    // A link the program does not know is dropped; the one it knows goes through.
    await app.hook("open_urls", { urls: ["corvane://nowhere", "corvane://mcp/connect?client=cursor&scope=workspace"] });
    await poll(() => calls.find((c) => c.cmd === "open_tool_window")?.args?.options).toMatchObject({
      label: "settings",
      url: "/?settings=1&section=mcp&client=cursor&scope=workspace",
    });
    await page.getByTestId("settings-overlay").waitFor();
  });
});
