// The sidebar's sources and clients after the main window reloads. The engine announces a client
// only when it changes, so a page that loads after curl was seen must list it from the engine's
// catalog alone.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, until, type App } from "../harness";

describe("the sidebar after a reload", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  let port: number;
  let seen: { sources: (string | null)[]; clients: (string | null)[] };
  const page = () => app.page;
  const sidebar = () =>
    page().evaluate(() => {
      const names = (id: string) =>
        [...document.querySelectorAll(`[data-testid="${id}"] [role="option"] .name`)].map((n) => n.textContent);
      return { sources: names("sources"), clients: names("clients") };
    });

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    port = await running_proxy_port(page());
    // A fresh engine has seen nothing, and once it has said so the sidebar says so too.
    await until("the sidebar says nothing was seen", async () => {
      const said = await page().locator(".sidebar .muted").allTextContents();
      return said.length === 2 ? said : undefined;
    });
    for (let i = 0; i < 3; i++) expect((await curl_through(port, `${origin.url}/seen/${i}`)).code).toBe(0);
    await page().getByTestId("traffic-row").nth(2).waitFor();
    seen = await until("the sidebar lists curl", async () => {
      const now = await sidebar();
      return now.clients.length > 0 && now.sources.length > 0 ? now : undefined;
    });
    expect(seen.clients).toEqual(["curl"]);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  // Each step reloads with what the user had: the list's rows, the sessions area, the language.
  it.each([
    ["as it was", async () => {}],
    [
      "with the sessions area open",
      async () => {
        await page().getByTestId("sessions-open").click();
        await page().getByTestId("sessions-panel").waitFor();
      },
    ],
    [
      "in French",
      async () => {
        await invoke(page(), "set_app_language", { language: "fr" });
      },
    ],
    [
      "while curl sends more",
      async () => {
        // Traffic in flight as the page loads: sources change, the catalog does not.
        void curl_through(port, `${origin.url}/during`);
      },
    ],
  ])("lists the client curl was seen as, %s", async (_, before) => {
    await before();
    await page().reload();
    await page().getByTestId("traffic-row").first().waitFor();
    await poll(sidebar).toEqual(seen);
    expect(await page().locator(".sidebar .muted").count()).toBe(0);
  });

  it("claims no sources or clients only once the engine has said so", async () => {
    // The engine answers the list's load first and the sidebar's after it.
    let release = () => {};
    const released = new Promise<void>((r) => (release = r));
    const held = new Set(["get_sources", "get_client_catalog"]);
    await page().route("**/__corvane/invoke", async (route) => {
      const cmd = (route.request().postDataJSON() as { cmd: string }).cmd;
      if (held.has(cmd)) await released;
      await route.continue();
    });
    try {
      await page().reload();
      await page().getByTestId("traffic-row").first().waitFor();
      expect(await page().locator(".sidebar .muted").allTextContents()).toEqual([]);
    } finally {
      release();
    }
    await poll(sidebar).toEqual(seen);
    await page().unroute("**/__corvane/invoke");
  });
});
