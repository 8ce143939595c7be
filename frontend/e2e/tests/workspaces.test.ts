import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

interface Payload {
  activeId: string;
  workspaces: { id: string; name: string }[];
}

// The workspace switcher against the real engine: which workspace is active decides which rules
// curl meets through the proxy, and deleting one says first what goes with it.
describe("workspaces", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  let port = 0;
  const page = () => app.page;
  const status = async (path: string) =>
    (await curl_through(port, `${origin.url}${path}`, "-o", "/dev/null", "-w", "%{http_code}")).body;

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    port = await running_proxy_port(app.page);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("switches the rules curl meets by the workspace made and picked in the toolbar", async () => {
    await poll(() => page().getByTestId("ws-active-name").textContent()).toBe("Default");
    // The first workspace blocks a path.
    await invoke(page(), "add_block_rule", {
      rule: { id: "b1", name: "No shop", enabled: true, urlPattern: `${origin.url}/shop*` },
    });
    await invoke(page(), "set_block_list_enabled", { enabled: true });
    expect(await status("/shop")).toBe("403");

    // A new workspace made from the switcher is active at once, and has no rules.
    await page().getByTestId("ws-menu").click();
    await page().getByTestId("ws-menu-new").click();
    await page().getByTestId("ws-new-name").fill("  Clean  ");
    await page().getByTestId("ws-new-create").click();
    await poll(() => page().getByTestId("ws-active-name").textContent()).toBe("Clean");
    expect(await status("/shop")).toBe("200");
    // The engine's refusal shows in the dialog where the name was typed.
    await page().getByTestId("ws-menu").click();
    await page().getByTestId("ws-menu-new").click();
    await page().getByTestId("ws-new-create").click();
    await poll(() => page().getByTestId("ws-new-dialog").getByTestId("ws-error").textContent()).toBe(
      "Workspace name cannot be empty",
    );
    await page().keyboard.press("Escape");
    await poll(() => page().getByTestId("ws-new-dialog").count()).toBe(0);

    // Back to the first from the menu: its rule applies again.
    await page().getByTestId("ws-menu").click();
    const items = page().getByTestId("ws-menu-item");
    // In the engine's order, the active one checked.
    expect(await items.allTextContents()).toEqual(["Default", "✓Clean"]);
    await items.filter({ hasText: "Default" }).click();
    await poll(() => page().getByTestId("ws-active-name").textContent()).toBe("Default");
    expect(await status("/shop")).toBe("403");
  });

  it("names what deleting a workspace takes with it, then deletes it", async () => {
    const clean = (await invoke<Payload>(page(), "get_workspaces")).workspaces.find((w) => w.name === "Clean")!;
    await invoke(page(), "set_workspace_rule", {
      workspaceId: clean.id,
      kind: "blockList",
      rule: { id: "c1", name: "Other", enabled: true, urlPattern: "http://a.test/*" },
    });
    await page().getByTestId("ws-menu").click();
    await page().getByTestId("ws-menu-manage").click();
    const panel = page().getByTestId("ws-panel");
    await panel.getByTestId("ws-row").filter({ hasText: "Clean" }).click();
    await panel.getByTestId("ws-rename-name").fill("Clean room");
    await panel.getByTestId("ws-rename").click();
    await poll(() => panel.getByTestId("ws-row").allTextContents()).toEqual(["Defaultactive", "Clean room"]);
    await poll(() => panel.getByTestId("ws-library-blockList").textContent()).toContain("Other");
    await panel.getByTestId("ws-delete").click();
    const dialog = page().getByTestId("ws-delete-dialog");
    await poll(() => dialog.getByTestId("ws-loss").textContent()).toContain("Block List: 1 rule");
    expect(await dialog.getByTestId("ws-loss").textContent()).toContain("Scenarios (1): Current setup");
    // Cancel keeps it.
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect((await invoke<Payload>(page(), "get_workspaces")).workspaces).toHaveLength(2);
    await panel.getByTestId("ws-delete").click();
    await page().getByTestId("ws-delete-confirm").click();
    await poll(async () => (await invoke<Payload>(page(), "get_workspaces")).workspaces.map((w) => w.name)).toEqual([
      "Default",
    ]);
    await poll(() => panel.getByTestId("ws-row").count()).toBe(1);

    // The last one cannot go: the engine's words at the dialog.
    await panel.getByTestId("ws-delete").click();
    await poll(() => page().getByTestId("ws-delete-dialog").getByTestId("ws-loss").textContent()).toContain(
      "Block List: 1 rule",
    );
    await page().getByTestId("ws-delete-confirm").click();
    await poll(() => page().getByTestId("ws-delete-dialog").getByTestId("ws-error").textContent()).toBe(
      "Cannot delete the last workspace",
    );
  });

  it("is driven by keys alone: the switcher's menu and the panel", async () => {
    // Escape closes the topmost dialog first, then the panel under it.
    await page().keyboard.press("Escape");
    await poll(() => page().getByTestId("ws-delete-dialog").count()).toBe(0);
    expect(await page().getByTestId("ws-panel").count()).toBe(1);
    await page().keyboard.press("Escape");
    await poll(() => page().getByTestId("ws-panel").count()).toBe(0);
    await invoke(page(), "create_workspace", { name: "Keys" });
    await poll(() => page().getByTestId("ws-active-name").textContent()).toBe("Keys");
    // The menu opens from its button with the arrow, and Enter on an item switches.
    await page().getByTestId("ws-menu").focus();
    await page().keyboard.press("ArrowDown");
    await poll(() => page().locator(":focus").textContent()).toBe("Default");
    await page().keyboard.press("Enter");
    await poll(() => page().getByTestId("ws-active-name").textContent()).toBe("Default");

    await page().keyboard.press("Control+Shift+Y");
    const panel = page().getByTestId("ws-panel");
    await poll(() => panel.count()).toBe(1);
    await panel.getByTestId("ws-row").filter({ hasText: "Default" }).focus();
    await page().keyboard.press("ArrowDown");
    await poll(() => panel.getByTestId("ws-rename-name").inputValue()).toBe("Keys");
    await panel.getByTestId("ws-tab-workspaces").focus();
    await page().keyboard.press("ArrowRight");
    await poll(() => panel.getByTestId("sc-list").count()).toBe(1);
    await page().keyboard.press("Escape");
    await poll(() => panel.count()).toBe(0);
  });
});
