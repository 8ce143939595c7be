// Appearance, the marker shortcut and notifications against the real engine: the theme and the
// language follow the page's choice and stay after a reload; the shortcut is recorded from keys
// and the shell's answer shown; the test notification says why it cannot be sent yet.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { invoke, poll, start_app, type App } from "../harness";

type Call = { cmd?: string; args?: Record<string, unknown> };

// What the engine answers a command, as { ok } or { err }.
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

describe("appearance and app settings", () => {
  let app: App;
  const calls: Call[] = [];
  beforeAll(async () => {
    app = await start_app({ query: "?settings=1&section=appearance" });
    await app.page.route("**/__corvane/invoke", async (route) => {
      calls.push(JSON.parse(route.request().postData() ?? "{}") as Call);
      await route.continue();
    });
  });
  afterAll(async () => {
    await app?.close();
  });

  it("switches the theme and the language, and keeps them across a reload", async () => {
    const { page } = app;
    await page.getByTestId("theme-dark").click();
    await poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
    await page.getByTestId("language").selectOption("fr");
    await poll(() => page.getByTestId("settings-tab-network").textContent()).toBe("Réseau");
    expect(await invoke(page, "get_appearance_settings")).toMatchObject({ themeMode: "dark", language: "fr" });

    await page.reload();
    await page.getByTestId("settings-section-appearance").waitFor();
    await poll(() =>
      page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.lang]),
    ).toEqual(["dark", "fr"]);
    expect(await page.getByTestId("theme-dark").isChecked()).toBe(true);

    await page.getByTestId("language").selectOption("en");
    await page.getByTestId("theme-light").click();
    await poll(() => page.getByTestId("settings-tab-network").textContent()).toBe("Network");
    expect(await invoke(page, "get_appearance_settings")).toMatchObject({ themeMode: "light", language: "en" });
  });

  it("changes the language of the program's other windows at once", async () => {
    const { page } = app;
    const main = await app.context.newPage();
    try {
      await main.goto(app.url);
      await main.getByTestId("proxy-toggle").waitFor();
      await poll(() => main.evaluate(() => document.documentElement.lang)).toBe("en");
      // The settings window changes it; the main window is not brought to the front.
      await page.getByTestId("language").selectOption("fr");
      await poll(() => main.evaluate(() => document.documentElement.lang)).toBe("fr");
      expect(await main.getByTestId("clear").textContent()).toBe("Effacer");
      await page.getByTestId("language").selectOption("en");
      await poll(() => main.evaluate(() => document.documentElement.lang)).toBe("en");
      // This window too, before the tests after this one read its words.
      await poll(() => page.evaluate(() => document.documentElement.lang)).toBe("en");
    } finally {
      await main.close();
    }
  });

  it("records the marker shortcut from the keys pressed and shows the shell's answer", async () => {
    const { page } = app;
    const record = page.getByTestId("shortcut-record");
    await poll(() => record.textContent()).toBe("Shift+Alt+Super+M");
    await record.click();
    expect(await record.getAttribute("aria-pressed")).toBe("true");
    // A modifier alone is not a shortcut: the recorder keeps listening.
    await page.keyboard.press("Shift");
    expect(calls.some((c) => c.cmd === "set_marker_shortcut")).toBe(false);
    await page.keyboard.press("Control+Alt+KeyK");
    await poll(() => calls.find((c) => c.cmd === "set_marker_shortcut")?.args).toEqual({
      enabled: true,
      accelerator: "control+alt+KeyK",
    });
    // The test host has no global-shortcut facility: the shell says so, and nothing changed.
    await poll(() => page.getByTestId("shortcut-outcome").textContent()).toBe("Global shortcuts are not available yet");
    expect(await record.textContent()).toBe("Shift+Alt+Super+M");

    await record.click();
    await page.keyboard.press("Escape");
    expect(await record.getAttribute("aria-pressed")).toBe("false");
    expect(calls.filter((c) => c.cmd === "set_marker_shortcut").length).toBe(1);
  });

  it("shows the notification permission and why a test notification cannot go yet", async () => {
    const { page } = app;
    await page.getByTestId("settings-tab-notifications").click();
    await poll(() => page.getByTestId("notification-permission").textContent()).not.toBe("Loading…");
    // The shell's answer, in its words: a permission, or why this build has none.
    const asked = await answer_of(page, "get_notification_permission");
    const words: Record<string, string> = {
      unsupported: "This system has no notification centre for Corvane; alerts are posted without asking.",
      notDetermined: "Corvane has not been allowed to show notifications yet.",
      granted: "Corvane may show desktop notifications.",
      denied: "Notifications are turned off for Corvane. Allow them in the system's notification settings.",
    };
    const missing =
      "err" in asked && String(asked.err) === "get_notification_permission is not available in this build";
    const shown = await page.getByTestId("notification-permission").textContent();
    expect(shown).toBe(
      "ok" in asked
        ? words[asked.ok as string]
        : missing
          ? "Not available in this version of Corvane."
          : `Not available here: ${asked.err as string}`,
    );
    // An internal command name is never a user's text.
    expect(shown).not.toContain("get_notification_permission");
    await page.getByTestId("notification-test").click();
    const sent = await answer_of(page, "send_health_test_notification");
    await poll(() => page.getByTestId("notification-test-outcome").textContent()).toBe(
      "err" in sent ? (sent.err as string) : "The test notification was sent.",
    );
    await page.getByTestId("notification-health").click();
    await poll(() => invoke(page, "get_health_snapshot")).toMatchObject({ settings: { desktopNotifications: true } });
  });
});
