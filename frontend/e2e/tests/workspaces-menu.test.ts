// The native application menu's switchers against the real engine (the host clicks the item, as
// the desktop's menu would): a switch made there shows in the toolbar, and one the engine refuses
// is said there in its words.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { invoke, poll, start_app, type App } from "../harness";

describe("the native menu's switchers", () => {
  let app: App;
  const page = () => app.page;
  const click = (id: string) => app.hook("menu", { id });

  beforeAll(async () => {
    app = await start_app();
  });
  afterAll(() => app?.close());

  it("switches the workspace from the menu, and says a refused switch in the engine's words", async () => {
    await poll(() => page().getByTestId("ws-active-name").textContent()).toBe("Default");
    const made = await invoke<{ id: string }>(page(), "create_workspace", { name: "From the menu" });
    await poll(() => page().getByTestId("ws-active-name").textContent()).toBe("From the menu");
    const all = await invoke<{ workspaces: { id: string; name: string }[] }>(page(), "get_workspaces");
    const first = all.workspaces.find((w) => w.name === "Default")!;

    await click(`workspace_switch:${first.id}`);
    await poll(() => page().getByTestId("ws-active-name").textContent()).toBe("Default");
    expect(await page().getByTestId("ws-switch-failed").count()).toBe(0);

    await invoke(page(), "delete_workspace", { id: made.id });
    await click(`workspace_switch:${made.id}`);
    const failed = page().getByTestId("ws-switch-failed");
    await failed.waitFor();
    expect(await failed.textContent()).toBe("The workspace was not switched: Workspace not found×");
    expect(await page().getByTestId("ws-active-name").textContent()).toBe("Default");
    await failed.getByRole("button").click();
    await poll(() => failed.count()).toBe(0);
  });

  it("switches the scenario from the menu, and says a refused switch in the engine's words", async () => {
    const { activeId } = await invoke<{ activeId: string }>(page(), "get_workspaces");
    const made = await invoke<{ id: string }>(page(), "create_scenario", {
      workspaceId: activeId,
      metadata: { name: "Checkout" },
    });
    await click(`scenario_switch:${made.id}`);
    await poll(() => page().getByTestId("sc-active-name").textContent()).toBe("Checkout");
    expect(
      await invoke<{ activeScenarioId: string }>(page(), "get_scenarios", { workspaceId: activeId }),
    ).toMatchObject({
      activeScenarioId: made.id,
    });

    await click("scenario_switch:no-such-scenario");
    const failed = page().getByTestId("sc-switch-failed");
    await failed.waitFor();
    expect(await failed.textContent()).toBe("The scenario was not activated: Scenario not found×");
    expect(await page().getByTestId("sc-active-name").textContent()).toBe("Checkout");
  });
});
