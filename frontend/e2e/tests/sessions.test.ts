// Traffic sessions on the real engine, as a user drives them: a recording started from the toolbar
// during curl traffic, the program ended and started again on the same data directory, the session's
// exchanges read back from disk, and its HAR file written through the save dialog.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";
import { kept_home, run_in } from "./sessions_host";

const har_validator = createRequire(import.meta.url)("har-validator") as { har(data: unknown): Promise<unknown> };

// The test stands in for the user picking a path in the shell's save dialog.
async function answer_save_dialog(page: Page, path: string) {
  await page.route("**/__corvane/invoke", async (route) => {
    const message = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string };
    if (message.cmd === "plugin:dialog|save") await route.fulfill({ body: JSON.stringify({ ok: true, value: path }) });
    else await route.continue();
  });
}

const entry_paths = (page: Page) =>
  page.getByTestId("session-entries-row").evaluateAll((rows) => rows.map((r) => r.children[4]?.textContent ?? ""));

describe("a traffic session recorded to disk", () => {
  const kept = kept_home();

  it("records curl traffic from the toolbar, keeps it across a restart and exports a HAR that validates", async () => {
    kept.run = await run_in(kept.data.home);
    let page = kept.run.page;
    const port = await running_proxy_port(page);
    await curl_through(port, `${kept.origin.url}/before`);
    await poll(() => page.getByTestId("traffic-row").count()).toBe(1);

    // Record from the toolbar: the form opens with "from now on" chosen.
    await page.getByTestId("record").click();
    await expect(page.getByTestId("take-new").isChecked()).resolves.toBe(true);
    await page.getByTestId("session-name").fill("Checkout run");
    await page.getByTestId("session-create").click();
    await poll(() => page.getByTestId("recording").textContent()).toBe("Recording to Checkout run");
    await expect(page.getByTestId("session-title").textContent()).resolves.toContain("Checkout run");

    for (const p of ["/cart", "/pay?card=4242", "/done"])
      expect((await curl_through(port, `${kept.origin.url}${p}`)).code).toBe(0);
    // The entries arrive as the recorder writes them, without a reload.
    await poll(() => entry_paths(page)).toEqual(["/cart", "/pay?card=4242", "/done"]);

    await page.getByTestId("record-stop").click();
    await poll(() => page.getByTestId("recording").textContent()).toBe("Not recording");
    await kept.run.stop();

    // The program starts again on the same data directory: the session is read from disk.
    kept.run = await run_in(kept.data.home);
    page = kept.run.page;
    await page.getByTestId("traffic-list").waitFor();
    expect(await page.getByTestId("traffic-row").count()).toBe(0);
    await page.keyboard.press("Control+Shift+S");
    const item = page.getByTestId("session-list").getByRole("option");
    await poll(() => item.allTextContents()).toEqual([expect.stringContaining("Checkout run")]);
    await poll(() => entry_paths(page)).toEqual(["/cart", "/pay?card=4242", "/done"]);
    await expect(item.first().textContent()).resolves.toContain("3 exchanges");

    // Its details come from the stored entry, response body included.
    await page.getByTestId("session-entries-row").nth(2).click();
    const details = page.getByTestId("session-details");
    await poll(() => details.getByTestId("insp-overview").textContent()).toContain(`${kept.origin.url}/done`);
    await details.getByTestId("insp-tab-response").click();
    await poll(() => details.getByTestId("body-response").textContent()).toContain("hello from /done");
    // No live-only tabs for a stored exchange.
    expect(await details.getByTestId("insp-tab-replay").count()).toBe(0);

    const path = join(kept.data.home, "checkout.har");
    await answer_save_dialog(page, path);
    await page.getByTestId("session-export").click();
    await poll(() => page.getByTestId("session-notice").textContent()).toBe(`Exported 3 exchanges to ${path}`);
    const har = JSON.parse(readFileSync(path, "utf8")) as {
      log: { comment?: string; entries: { request: { url: string } }[] };
    };
    await expect(har_validator.har(har)).resolves.toBeTruthy();
    expect(har.log.comment).toBe("Checkout run");
    expect(har.log.entries.map((e) => new URL(e.request.url).pathname)).toEqual(["/cart", "/pay", "/done"]);
  });
});

describe("a recording still running when the program quits", () => {
  const kept = kept_home();

  it("keeps what it had written, and comes back as a session that is not recording", async () => {
    kept.run = await run_in(kept.data.home);
    let page = kept.run.page;
    const port = await running_proxy_port(page);
    await page.getByTestId("record").click();
    await page.getByTestId("session-name").fill("Quit mid-way");
    await page.getByTestId("session-create").click();
    await poll(() => page.getByTestId("recording").textContent()).toBe("Recording to Quit mid-way");
    expect((await curl_through(port, `${kept.origin.url}/last`)).code).toBe(0);
    await poll(() => page.getByTestId("traffic-row").count()).toBe(1);
    // Quit at once: the final flush writes what was noted.
    await kept.run.stop();

    kept.run = await run_in(kept.data.home);
    page = kept.run.page;
    await poll(() => page.getByTestId("recording").textContent()).toBe("Not recording");
    await page.getByTestId("sessions-open").click();
    await poll(() => entry_paths(page)).toEqual(["/last"]);
    expect(await page.getByTestId("session-record").count()).toBe(1);
    expect(await page.getByTestId("session-stop").count()).toBe(0);
  });
});

describe("a session captured from a span of the live traffic", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;

  beforeAll(async () => {
    app = await start_app();
    origin = await start_origin();
  });
  afterAll(async () => {
    await app?.close();
    await origin?.close();
  });

  it("takes the selected exchanges, refuses a bad scope in the engine's words, is renamed and deleted after asking", async () => {
    const page = app.page;
    const port = await running_proxy_port(page);
    for (const p of ["/home", "/login", "/login/otp", "/logout"]) await curl_through(port, `${origin.url}${p}`);
    const live = page.getByTestId("traffic-row");
    await poll(() => live.count()).toBe(4);
    // A span picked from its end back to its start.
    await live.nth(2).click();
    await live.nth(1).click({ modifiers: ["Shift"] });

    await page.getByTestId("sessions-open").click();
    await page.getByTestId("session-new").click();
    // A scope the engine refuses: its words at the form, nothing created.
    await page.getByTestId("take-existing").check();
    await page.getByTestId("session-scope").selectOption("host");
    await page.getByTestId("session-host").fill("127.0.0.1:80");
    await page.getByTestId("session-create").click();
    await poll(() => page.getByTestId("session-form-error").textContent()).toBe(
      "Enter a host name such as api.example.com, without a port or path",
    );
    expect(await invoke(page, "get_sessions")).toEqual([]);

    await page.getByTestId("take-selection").check();
    await page.getByTestId("session-name").fill("Span");
    await page.getByTestId("session-create").click();
    await poll(() => entry_paths(page)).toEqual(["/login", "/login/otp"]);
    // Picked exchanges have no rule to record more by.
    expect(await page.getByTestId("session-record").count()).toBe(0);

    await page.getByTestId("session-rename").click();
    await page.getByTestId("session-rename-input").fill("   ");
    await page.keyboard.press("Enter");
    await poll(() => page.getByTestId("session-notice").textContent()).toBe("Enter a name for the session");
    await page.getByTestId("session-rename-input").fill("  Login span ");
    await page.keyboard.press("Enter");
    await poll(() => page.getByTestId("session-title").textContent()).toBe("Login span");
    await poll(() => page.getByTestId("session-list").getByRole("option").allTextContents()).toEqual([
      expect.stringContaining("Login span"),
    ]);

    await page.getByTestId("session-entries-row").first().click();
    await poll(() => page.getByTestId("session-details").getByTestId("insp-overview").textContent()).toContain(
      `${origin.url}/login`,
    );

    await page.getByTestId("session-delete").click();
    const ask = page.getByTestId("session-delete-confirm");
    await poll(() => ask.textContent()).toContain("Delete the session “Login span” and the 2 exchanges it holds?");
    await page.keyboard.press("Escape");
    expect(await ask.count()).toBe(0);
    await page.getByTestId("session-delete").click();
    await page.getByTestId("session-delete-yes").click();
    await poll(() => page.getByTestId("session-list").count()).toBe(0);
    expect(await invoke(page, "get_sessions")).toEqual([]);
    // The live traffic is untouched.
    expect(await live.count()).toBe(4);

    // What the filter shows, taken by the engine's own reading of the query.
    await page.getByTestId("filter-input").fill("login");
    await poll(() => live.count()).toBe(2);
    await page.getByTestId("session-new").click();
    await page.getByTestId("take-existing").check();
    await page.getByTestId("session-scope").selectOption("query");
    await page.getByTestId("session-create").click();
    await poll(() => entry_paths(page)).toEqual(["/login", "/login/otp"]);
    await expect(page.getByTestId("session-actions").textContent()).resolves.toContain("A filter");
  });
});

describe("sessions by keys alone", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;

  beforeAll(async () => {
    app = await start_app();
    origin = await start_origin();
  });
  afterAll(async () => {
    await app?.close();
    await origin?.close();
  });

  it("records, stops, walks the entries, and tells of a recording whose time ran out", async () => {
    const page = app.page;
    const port = await running_proxy_port(page);
    await page.getByTestId("traffic-list").focus();
    await page.keyboard.press("Control+Shift+R");
    // The form takes the focus in its name field.
    await poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).toBe("session-name");
    await page.keyboard.press("Control+a");
    await page.keyboard.type("By keys");
    await page.keyboard.press("Enter");
    await poll(() => page.getByTestId("recording").textContent()).toBe("Recording to By keys");
    for (const p of ["/one", "/two"]) await curl_through(port, `${origin.url}${p}`);
    await poll(() => entry_paths(page)).toEqual(["/one", "/two"]);
    await page.keyboard.press("Control+Shift+R");
    await poll(() => page.getByTestId("recording").textContent()).toBe("Not recording");

    await page.getByTestId("session-entries").focus();
    await page.keyboard.press("End");
    await poll(() => page.getByTestId("session-details").getByTestId("insp-overview").textContent()).toContain(
      `${origin.url}/two`,
    );
    await page.keyboard.press("ArrowUp");
    await poll(() => page.getByTestId("session-details").getByTestId("insp-overview").textContent()).toContain(
      `${origin.url}/one`,
    );

    // A timed recording ends by itself; the engine's event is told in words.
    await page.keyboard.press("Control+Shift+R");
    await page.getByTestId("session-name").fill("One second");
    await page.getByTestId("session-stop-after").fill("1");
    await page.keyboard.press("Enter");
    await poll(() => page.getByTestId("recording").textContent()).toBe("Recording to One second");
    await poll(() => page.getByTestId("recording-stopped").textContent()).toContain(
      "The recording of “One second” stopped: its time ran out (0 exchanges).",
    );
    await poll(() => page.getByTestId("recording").textContent()).toBe("Not recording");

    await page.keyboard.press("Control+Shift+S");
    await poll(() => page.getByTestId("sessions-panel").count()).toBe(0);
  });
});
