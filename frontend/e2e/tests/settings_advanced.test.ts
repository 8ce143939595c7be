// Updates, feature flags, reset and About against the real engine: reset asks first, then every
// setting is back to its default; the app menu's About opens its page; the updater's state or its
// absence is said in the shell's words.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { invoke, poll, running_proxy_port, start_app, type App } from "../harness";
import { allow_injected_events, emit } from "../engine_events";

// The names of the settings files under the run's HOME.
function saved_files(home: string): string[] {
  const out: string[] = [];
  const walk = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(dir, e.name));
      else if (e.name.endsWith(".json")) out.push(e.name);
    }
  };
  walk(home);
  return out;
}

function answer_of(page: Page, cmd: string): Promise<{ ok?: unknown; err?: unknown }> {
  return page.evaluate(
    (c) =>
      window.__CORVANE__!.invoke(c, {}).then(
        (ok: unknown) => ({ ok }),
        (err: unknown) => ({ err }),
      ),
    cmd,
  );
}

describe("updates, flags, reset and about", () => {
  let app: App;
  beforeAll(async () => {
    app = await start_app({ query: "?settings=1&section=advanced" });
  });
  afterAll(async () => {
    await app?.close();
  });

  it("resets every setting only after asking, and shows the defaults", async () => {
    const { page } = app;
    await invoke(page, "set_network_config", { config: { noProxyHosts: ["kept.test"], dnsNegativeTtl: 40 } });
    await invoke(page, "set_health_settings", { key: "enabled", value: true });
    await invoke(page, "set_allow_lan", { allow: true });

    await page.getByTestId("reset-ask").click();
    const confirm = page.getByTestId("reset-confirm");
    await confirm.waitFor();
    expect(await confirm.textContent()).toContain("workspaces with their rules");
    // Focus starts on the safe answer; Escape keeps everything.
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).toBe("reset-cancel");
    await page.keyboard.press("Escape");
    await poll(() => confirm.count()).toBe(0);
    expect(await invoke(page, "get_network_config")).toMatchObject({ noProxyHosts: ["kept.test"], dnsNegativeTtl: 40 });

    await poll(() => saved_files(app.home)).toEqual(
      expect.arrayContaining(["network_config.json", "health_settings.json"]),
    );

    await page.getByTestId("reset-ask").click();
    await page.getByTestId("reset-confirm-button").click();
    await poll(() => page.getByTestId("reset-outcome").textContent()).toBe(
      "The saved settings are deleted. Quit and reopen Corvane to start from the defaults.",
    );
    // The files are gone; health monitoring is back to its default now, and the page shows it.
    const left = saved_files(app.home);
    for (const f of ["network_config.json", "health_settings.json", "proxy_settings.json"])
      expect(left).not.toContain(f);
    expect(await invoke(page, "get_health_snapshot")).toMatchObject({ settings: { enabled: false } });
    await page.getByTestId("settings-tab-health").click();
    await poll(() => page.getByTestId("health-checked").textContent()).toBe("Monitoring is off: nothing is checked.");
  });

  it("shows the feature flag the page may see, by name, as the engine answers it", async () => {
    const { page } = app;
    await page.getByTestId("settings-tab-advanced").click();
    const on = await invoke<boolean>(page, "check_feature_flag", { key: "details-panel-toggle-position" });
    const row = page.locator('[data-flag="details-panel-toggle-position"]');
    await row.waitFor();
    expect(await row.textContent()).toBe(`Moving the exchange pane below or beside the list${on ? "On" : "Off"}`);
  });

  it("says what the updater answers, in its words", async () => {
    const { page } = app;
    await page.getByTestId("settings-tab-updates").click();
    const state = await answer_of(page, "get_update_state");
    if ("err" in state) {
      await poll(() => page.getByTestId("update-state").textContent()).toBe(
        `Not available here: ${state.err as string}`,
      );
      await page.getByTestId("update-check").click();
      const checked = await answer_of(page, "check_for_update");
      await poll(() => page.getByTestId("update-state").textContent()).toBe(
        `Not available here: ${checked.err as string}`,
      );
    } else {
      await poll(() => page.getByTestId("update-state").textContent()).not.toBe("Loading…");
    }
  });

  it("opens About when the app menu asks the main window for it", async () => {
    const main = await app.context.newPage();
    await main.goto(app.url);
    await allow_injected_events(main);
    await running_proxy_port(main);
    await main.getByTestId("traffic-list").waitFor();
    await emit(main, "menu-open-settings", "about");
    await main.getByTestId("settings-section-about").waitFor();
    expect(await main.getByTestId("about").textContent()).toContain("A desktop HTTP and HTTPS debugging proxy.");
    const id = (await invoke<{ distinctId: string }>(main, "get_analytics_identity")).distinctId;
    expect(await main.getByTestId("about-identity").textContent()).toBe(id);
    // The version is the engine's own, as it writes it into a HAR file's creator.
    const har = join(app.home, "about.har");
    await invoke(main, "export_requests_har", { requestIds: [], path: har });
    const creator = (JSON.parse(readFileSync(har, "utf8")) as { log: { creator: { version: string } } }).log.creator;
    expect(await main.getByTestId("about-version").textContent()).toBe(`Version ${creator.version}`);
    expect(await main.getByTestId("about-build").textContent()).toMatch(/^Build \S+/);
    expect(await main.getByTestId("about-notices").textContent()).toContain("OpenSSL — Apache-2.0");
    await main.close();
  });
});
