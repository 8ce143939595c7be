import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

async function answer_open(page: Page, path: string) {
  await page.route("**/__corvane/invoke", async (route) => {
    const message = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string };
    if (message.cmd === "plugin:dialog|open") await route.fulfill({ body: JSON.stringify({ ok: true, value: path }) });
    else await route.continue();
  });
}

// A workspace's rules by tool: a rule copied to another workspace acts there once it is active, and
// a local file imported as a Map Local rule answers curl.
describe("a workspace's rules", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  let port = 0;
  const page = () => app.page;
  const panel = () => page().getByTestId("ws-panel");
  const status = async (path: string) =>
    (await curl_through(port, `${origin.url}${path}`, "-o", "/dev/null", "-w", "%{http_code}")).body;

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    port = await running_proxy_port(app.page);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("copies a rule to another workspace, where it acts once that one is active", async () => {
    await invoke(page(), "add_block_rule", {
      rule: { id: "b1", name: "No shop", enabled: true, urlPattern: `${origin.url}/shop*` },
    });
    await invoke(page(), "set_block_list_enabled", { enabled: true });
    const first = (await invoke<{ activeId: string }>(page(), "get_workspaces")).activeId;
    await invoke(page(), "create_workspace", { name: "Second" });
    await invoke(page(), "set_active_workspace", { id: first });
    await poll(() => page().getByTestId("ws-active-name").textContent()).toBe("Default");

    await page().getByTestId("ws-menu").click();
    await page().getByTestId("ws-menu-manage").click();
    const rule = panel()
      .getByTestId("ws-library-blockList")
      .getByTestId("ws-library-rule")
      .filter({ hasText: "No shop" });
    await rule.getByTestId("ws-copy-rule").click();
    await rule.getByTestId("ws-copy-where").selectOption("shared");
    await rule.getByTestId("ws-copy-do").click();
    await poll(() => rule.getByTestId("ws-copy-done").textContent()).toBe("“No shop” copied to “Second”");

    await panel().getByTestId("ws-row").filter({ hasText: "Second" }).click();
    await poll(() => panel().getByTestId("ws-library").textContent()).toContain("No shop");
    await panel().getByTestId("ws-switch").click();
    await poll(() => page().getByTestId("ws-active-name").textContent()).toBe("Second");
    // A new workspace has every tool off: the copy acts once Block List is on in its scenario.
    expect(await status("/shop")).toBe("200");
    await panel().getByTestId("ws-tab-scenarios").click();
    await panel().getByTestId("sc-tool-blockList").click();
    await poll(() => status("/shop")).toBe("403");
  });

  it("imports a local file as a Map Local rule that answers curl", async () => {
    // In the download folder: the picker is answered in the page, so the shell grants no pick.
    mkdirSync(join(app.home, "Downloads"), { recursive: true });
    const file = join(app.home, "Downloads", "answer.json");
    writeFileSync(file, '{"from":"file"}');
    await answer_open(page(), file);
    await panel().getByTestId("ws-tab-workspaces").click();
    await panel().getByTestId("ws-import-rule").click();
    const dialog = page().getByTestId("ws-import-rule-dialog");
    await dialog.getByTestId("ws-import-rule-pattern").fill("http://a.test/[");
    await dialog.getByTestId("ws-import-rule-do").click();
    await poll(() => dialog.getByTestId("ws-error").textContent()).toMatch(
      /^Invalid glob pattern 'http:\/\/a\.test\/\[': /,
    );
    await dialog.getByTestId("ws-import-rule-pattern").fill(`${origin.url}/file*`);
    await dialog.getByTestId("ws-import-rule-do").click();
    await poll(() => dialog.count()).toBe(0);
    await poll(() => panel().getByTestId("ws-library-mapLocal").textContent()).toContain("answer.json");

    await panel().getByTestId("ws-tab-scenarios").click();
    await panel().getByTestId("sc-tool-mapLocal").click();
    await poll(async () => (await curl_through(port, `${origin.url}/file/1`)).body).toBe('{"from":"file"}');
    // The engine answers from its own copy: the original file can change.
    writeFileSync(file, "changed");
    expect((await curl_through(port, `${origin.url}/file/1`)).body).toBe('{"from":"file"}');
  });
});
