// Saved requests on the real engine: an intercepted HTTPS exchange saved from the toolbar, kept across
// a restart of the program on the same data directory, opened from disk and removed; a plain HTTP
// exchange refused in the engine's words.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port } from "../harness";
import { answer_https_locally, kept_home, kSecure, run_in } from "./sessions_host";

const row_with = (page: Page, text: string) => page.getByTestId("traffic-row").filter({ hasText: text });

describe("saved requests", () => {
  const kept = kept_home();

  it("saves the selected HTTPS exchange, keeps it across a restart, shows it and removes it", async () => {
    kept.run = await run_in(kept.data.home);
    let page = kept.run.page;
    const port = await running_proxy_port(page);
    await answer_https_locally(page);
    const got = await curl_through(port, `${kSecure}/account?tab=billing`, "-k");
    expect(got.body).toBe('{"user":"ada","plan":"pro"}');
    await curl_through(port, `${kept.origin.url}/plain`);
    await poll(() => page.getByTestId("traffic-row").count()).toBe(2);

    // Plain HTTP is refused with the engine's reason, beside the button.
    await row_with(page, "/plain").click();
    await page.getByTestId("save-request").click();
    await poll(() => page.getByTestId("toolbar-session-notice").textContent()).toBe(
      "Not saved: Only HTTPS requests can be saved",
    );

    await row_with(page, "/account").click();
    await page.keyboard.press("Control+s");
    await poll(() => page.getByTestId("toolbar-session-notice").textContent()).toBe(
      `Saved: GET ${kSecure}/account?tab=billing`,
    );
    // Saving the same exchange again keeps one copy.
    await page.getByTestId("save-request").click();
    await page.getByTestId("toolbar-session-notice").click();
    await poll(() => page.getByTestId("saved-list-row").count()).toBe(1);
    await kept.run.stop();

    kept.run = await run_in(kept.data.home);
    page = kept.run.page;
    await page.getByTestId("sessions-open").click();
    await page.getByTestId("sessions-tab-saved").click();
    const rows = page.getByTestId("saved-list-row");
    await poll(() => rows.allTextContents()).toEqual([expect.stringContaining("/account?tab=billing")]);
    await rows.first().click();
    const details = page.getByTestId("saved-details");
    await poll(() => details.getByTestId("insp-overview").textContent()).toContain(`${kSecure}/account?tab=billing`);
    await details.getByTestId("insp-tab-response").click();
    await poll(() => details.getByTestId("body-response").textContent()).toContain('"plan"');

    // Removing asks first, naming the request; Delete in the list asks too.
    await page.getByTestId("saved-list").focus();
    await page.keyboard.press("Delete");
    await poll(() => page.getByTestId("saved-remove-confirm").textContent()).toContain(
      `GET ${kSecure}/account?tab=billing`,
    );
    await page.getByTestId("saved-remove-yes").click();
    await poll(() => rows.count()).toBe(0);
    expect(await invoke(page, "get_saved_requests")).toEqual([]);
  });
});
