// Screenshots of the sessions area against the real engine, light and dark, for looking at by eye.
// Runs only when CORVANE_SCREENS names the folder to write them to.
import { join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_origin } from "../harness";
import { answer_https_locally, kSecure, new_home, run_in } from "./sessions_host";

const dir = process.env.CORVANE_SCREENS;

describe.skipIf(!dir)("sessions screenshots", () => {
  let origin: Awaited<ReturnType<typeof start_origin>>;
  beforeAll(async () => {
    origin = await start_origin();
  });
  afterAll(() => origin.close());

  for (const scheme of ["light", "dark"] as const) {
    it(`takes the ${scheme} views`, async () => {
      const data = new_home();
      const run = await run_in(data.home, { colorScheme: scheme });
      try {
        const page = run.page;
        const port = await running_proxy_port(page);
        await page.getByTestId("record").click();
        await page.getByTestId("session-name").fill("Checkout run");
        await page.getByTestId("session-stop-after").fill("600");
        await page.getByTestId("session-create").click();
        for (const p of ["/cart", "/pay?card=4242", "/done", "/missing"]) await curl_through(port, `${origin.url}${p}`);
        await poll(() => page.getByTestId("session-entries-row").count()).toBe(4);
        await page.getByTestId("session-entries-row").nth(1).click();
        await page.getByTestId("session-details").getByTestId("insp-overview").waitFor();
        await page.screenshot({ path: join(dir!, `fe-sessions-recording-${scheme}.png`) });

        await page.getByTestId("session-new").click();
        await page.getByTestId("take-existing").check();
        await page.getByTestId("session-scope").selectOption("host");
        await page.getByTestId("session-host").fill("127.0.0.1:80");
        await page.getByTestId("session-create").click();
        await page.getByTestId("session-form-error").waitFor();
        await page.screenshot({ path: join(dir!, `fe-sessions-form-error-${scheme}.png`) });
        await page.keyboard.press("Escape");

        await page.getByTestId("record-stop").click();
        await page.getByTestId("session-delete").click();
        await page.getByTestId("session-delete-confirm").waitFor();
        await page.screenshot({ path: join(dir!, `fe-sessions-delete-confirm-${scheme}.png`) });
        await page.keyboard.press("Escape");

        await answer_https_locally(page);
        await curl_through(port, `${kSecure}/account?tab=billing`, "-k");
        const secure = page.getByTestId("traffic-row").filter({ hasText: "/account" });
        await secure.click();
        await page.getByTestId("save-request").click();
        await page.getByTestId("toolbar-session-notice").click();
        await page.getByTestId("saved-list-row").first().click();
        await page.getByTestId("saved-details").getByTestId("insp-tab-response").click();
        await page.getByTestId("saved-details").getByTestId("body-response").waitFor();
        await page.screenshot({ path: join(dir!, `fe-sessions-saved-${scheme}.png`) });

        if (scheme === "dark") {
          await invoke(page, "set_app_language", { language: "fr" });
          await page.reload();
          await page.getByTestId("sessions-open").click();
          await page.getByTestId("sessions-tab-sessions").click();
          await page.getByTestId("session-entries-row").first().click();
          await page.getByTestId("session-details").getByTestId("insp-overview").waitFor();
          await page.screenshot({ path: join(dir!, `fe-sessions-fr-${scheme}.png`) });
        }
      } finally {
        await run.stop();
        data.remove();
      }
    });
  }
});
