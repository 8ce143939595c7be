// Network health in the main window against the real engine: monitoring switched on from the
// settings runs a real pass whose checks show; an alert the engine announces shows above the
// traffic, its recovery takes its place, and it can be dismissed.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { invoke, running_proxy_port, start_app, type App } from "../harness";
import { allow_injected_events, emit } from "../engine_events";

describe("network health", () => {
  let app: App;
  beforeAll(async () => {
    app = await start_app();
    await allow_injected_events(app.page);
    await running_proxy_port(app.page);
  });
  afterAll(async () => {
    await app?.close();
  });

  it("switches monitoring on from the settings and shows what the first pass saw", async () => {
    const { page } = app;
    await page.getByTestId("traffic-list").waitFor();
    await page.keyboard.press("Control+,");
    await page.getByTestId("settings-overlay").waitFor();
    await page.getByTestId("settings-tab-health").click();
    await expect.poll(() => page.getByTestId("health-checked").textContent(), { timeout: 10_000 }).toBe("Monitoring is off: nothing is checked.");
    await page.getByTestId("health-setting-enabled").click();
    await expect.poll(() => page.getByTestId("health-checked").textContent(), { timeout: 20_000 }).toMatch(/^Last checked at /);
    // The proxy runs and answers its own probe.
    expect(await page.getByTestId("health-state-proxyUnresponsive").textContent()).toBe("OK");
    expect(await page.getByTestId("health-state-internetUnreachable").textContent()).toBe("Not watched");
    const snap = await invoke<{ settings: { enabled: boolean }; checkedAt: number | null }>(page, "get_health_snapshot");
    expect(snap.settings.enabled).toBe(true);
    expect(snap.checkedAt).not.toBeNull();
    // Keys alone: Tab goes round the dialog, never into the window behind it.
    for (let i = 0; i < 50; i++) {
      await page.keyboard.press(i < 25 ? "Tab" : "Shift+Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest('[data-testid="settings-overlay"]'))).toBe(true);
    }
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByTestId("settings-overlay").count()).toBe(0);
  });

  it("shows an alert about a stopped listener in the main window, then its recovery", async () => {
    const { page } = app;
    const detectedAt = Date.now();
    await emit(page, "health:alert", {
      id: "0b9c3f52-5f0e-4a57-9a0e-6b9f0b1f0a11",
      kind: "proxyStopped",
      recovered: false,
      detectedAt,
      previousValue: null,
      currentValue: null,
    });
    const alert = page.getByTestId("health-alert");
    await alert.waitFor();
    expect(await alert.getByTestId("health-alert-title").textContent()).toBe("Proxy stopped unexpectedly");
    expect(await alert.textContent()).toContain("The proxy listener ended without a stop request.");
    expect(await alert.getAttribute("role")).toBe("alert");
    await alert.getByTestId("health-alert-restart").waitFor();

    await emit(page, "health:alert", {
      id: "6a1d8f1e-2b9e-4c1e-8f55-3f7d2c1b9e22",
      kind: "proxyStopped",
      recovered: true,
      detectedAt: detectedAt + 30_000,
      previousValue: null,
      currentValue: null,
    });
    await expect.poll(() => page.getByTestId("health-alert-title").allTextContents()).toEqual(["Recovered — Proxy stopped unexpectedly"]);
    await page.getByTestId("health-alert-dismiss").click();
    await expect.poll(() => page.getByTestId("health-alert").count()).toBe(0);
  });
});
