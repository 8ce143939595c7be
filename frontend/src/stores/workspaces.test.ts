import { afterEach, describe, expect, it } from "vitest";
import { set_shell_client } from "../client/transport";
import { FakeEngine } from "../test/fake_engine";
import { connect_scenarios, scenarios } from "./scenarios";
import { connect_workspaces, switch_workspace, workspaces } from "./workspaces";

afterEach(() => set_shell_client(undefined));

const payload = (activeId: string) => ({
  activeId,
  workspaces: [
    { id: "a", name: "A", createdAt: "", updatedAt: "" },
    { id: "b", name: "B", createdAt: "", updatedAt: "" },
  ],
});
const registry = (name: string) => ({
  version: 1,
  activeScenarioId: name,
  scenarios: [{ id: name, name }],
  sharedRuleRefs: {},
});
const no_rules = {
  mapLocal: [],
  breakpoints: [],
  blockRules: [],
  throttleRules: [],
  scriptRules: [],
  toolsEnabled: {},
};

describe("a workspace switch that fails", () => {
  it("is kept with the engine's words, from the page or from the menu, until a switch succeeds", async () => {
    const engine = new FakeEngine({
      get_workspaces: () => payload("a"),
      set_active_workspace: (a) => {
        if (a.id === "gone") throw "Workspace not found";
        return null;
      },
    });
    set_shell_client(engine);
    const off = await connect_workspaces();
    // From elsewhere in the page the caller shows it; from the switcher it stays under the switcher.
    expect(await switch_workspace("gone")).toEqual({ ok: false, error: "Workspace not found" });
    expect(workspaces.get().switch_failed).toBeNull();
    expect((await switch_workspace("gone", true)).ok).toBe(false);
    expect(workspaces.get().switch_failed).toBe("Workspace not found");
    engine.emit("workspaces:updated", payload("a"));
    expect(workspaces.get().switch_failed).toBe("Workspace not found");
    // The menu's switch runs in the engine and says so by its event.
    engine.emit("workspace:switch-failed", "Workspace not found");
    engine.emit("workspaces:updated", payload("b"));
    expect(workspaces.get().switch_failed).toBeNull();
    engine.emit("workspace:switch-failed", "Workspace not found");
    expect(workspaces.get()).toMatchObject({ switch_failed: "Workspace not found", payload: { activeId: "b" } });
    off();
  });
});

describe("the scenarios shown", () => {
  it("are the active workspace's: another made active brings its own, a late answer for the old is dropped", async () => {
    let release_a: (v: unknown) => void = () => {};
    const engine = new FakeEngine({
      get_workspaces: () => payload("a"),
      get_scenarios: (a) => (a.workspaceId === "a" ? new Promise((r) => (release_a = r)) : registry("in-b")),
      get_workspace_rules: () => no_rules,
    });
    set_shell_client(engine);
    workspaces.set({ payload: null, switch_failed: null });
    const off = await connect_scenarios();
    engine.emit("workspaces:updated", payload("b"));
    await new Promise((r) => setTimeout(r, 0));
    expect(scenarios.get().registry?.scenarios[0]?.name).toBe("in-b");
    release_a(registry("in-a"));
    await new Promise((r) => setTimeout(r, 0));
    expect(scenarios.get()).toMatchObject({ workspace_id: "b", registry: { activeScenarioId: "in-b" } });
    // Another workspace's registry event is not this one's.
    engine.emit("scenarios:updated", { workspaceId: "a", registry: registry("x") });
    expect(scenarios.get().registry?.activeScenarioId).toBe("in-b");
    engine.emit("scenarios:updated", { workspaceId: "b", registry: registry("y") });
    expect(scenarios.get().registry?.activeScenarioId).toBe("y");
    engine.emit("scenario:switch-failed", "Scenario not found");
    expect(scenarios.get().switch_failed).toBe("Scenario not found");
    engine.emit("scenario:switched", { workspaceId: "b", scenarioId: "y", scenarioName: "y" });
    expect(scenarios.get().switch_failed).toBeNull();
    off();
  });
});
