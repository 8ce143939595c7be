// Network health in the main window against the real engine: monitoring switched on from the
// settings runs a real pass whose checks show; a listener that ends without a stop request raises
// the engine's alert above the traffic, Restart brings the proxy back, a recovery takes the
// alert's place and it can be dismissed. The host's monitor checks every half second and confirms
// over one second, so the alert comes within seconds instead of a minute.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, type App } from "../harness";
import { allow_injected_events, emit } from "../engine_events";

describe("network health", () => {
  let app: App;
  beforeAll(async () => {
    app = await start_app({ hostArgs: ["--health-pass-interval-ms", "500", "--health-confirm-span-s", "1"] });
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
    await poll(() => page.getByTestId("health-checked").textContent()).toBe("Monitoring is off: nothing is checked.");
    await page.getByTestId("health-setting-enabled").click();
    await poll(() => page.getByTestId("health-checked").textContent()).toMatch(/^Last checked at /);
    // The proxy runs and answers its own probe.
    expect(await page.getByTestId("health-state-proxyUnresponsive").textContent()).toBe("OK");
    expect(await page.getByTestId("health-state-internetUnreachable").textContent()).toBe("Not watched");
    const snap = await invoke<{ settings: { enabled: boolean }; checkedAt: number | null }>(
      page,
      "get_health_snapshot",
    );
    expect(snap.settings.enabled).toBe(true);
    expect(snap.checkedAt).not.toBeNull();
    // Keys alone: Tab goes round the dialog, never into the window behind it.
    for (let i = 0; i < 50; i++) {
      await page.keyboard.press(i < 25 ? "Tab" : "Shift+Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest('[data-testid="settings-overlay"]'))).toBe(
        true,
      );
    }
    await page.keyboard.press("Escape");
    await poll(() => page.getByTestId("settings-overlay").count()).toBe(0);
  });

  it("shows the engine's alert about a listener that ended without a stop, restarts it, then shows a recovery", async () => {
    const { page } = app;
    const port = await running_proxy_port(page);
    await app.hook("end_listener");
    const alert = page.getByTestId("health-alert");
    await alert.waitFor();
    expect(await alert.getAttribute("data-kind")).toBe("proxyStopped");
    expect(await alert.getByTestId("health-alert-title").textContent()).toBe("Proxy stopped unexpectedly");
    expect(await alert.textContent()).toContain("The proxy listener ended without a stop request.");
    expect(await alert.getAttribute("role")).toBe("alert");
    const seen = await invoke<{ activeIssues: { kind: string; id: string }[] }>(page, "get_health_snapshot");
    expect(seen.activeIssues.map((i) => i.kind)).toEqual(["proxyStopped"]);
    expect((await curl_through(port, "http://127.0.0.1:9/")).code).not.toBe(0);

    // Restart starts it again; the engine forgets the issue on a start, with no event.
    await alert.getByTestId("health-alert-restart").click();
    await poll(() => invoke<{ isRunning: boolean }>(page, "get_proxy_status").then((s) => s.isRunning)).toBe(true);
    await poll(() =>
      invoke<{ activeIssues: unknown[] }>(page, "get_health_snapshot").then((s) => s.activeIssues.length),
    ).toBe(0);

    // The engine never reports a stopped proxy as recovered (a start clears the issue), so the
    // recovery's display is shown with an event delivered as the host's stream delivers it.
    const detectedAt = Date.now();
    await emit(page, "health:alert", {
      id: "6a1d8f1e-2b9e-4c1e-8f55-3f7d2c1b9e22",
      kind: "proxyStopped",
      recovered: true,
      detectedAt: detectedAt + 30_000,
      previousValue: null,
      currentValue: null,
    });
    await poll(() => page.getByTestId("health-alert-title").allTextContents()).toEqual([
      "Recovered — Proxy stopped unexpectedly",
    ]);
    await page.getByTestId("health-alert-dismiss").click();
    await poll(() => page.getByTestId("health-alert").count()).toBe(0);
  });
});
