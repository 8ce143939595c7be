import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

interface Scenario {
  id: string;
  name: string;
  acceptanceCriteria?: string;
  ticketUrl?: string;
  ruleRefs: { blockList: string[] };
  toolStates: { blockListEnabled: boolean };
  passthrough?: { mode: string; allowHosts?: string[] };
  sslPrerequisites?: string[];
  tags?: Record<string, string>;
}
interface Registry {
  activeScenarioId: string;
  scenarios: Scenario[];
}

// Scenarios against the real engine: activation shows the engine's preview first and only then
// changes what curl meets; the scenario's own switches and declarations reach the engine.
describe("scenarios", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  let port = 0;
  let ws = "";
  const page = () => app.page;
  const panel = () => page().getByTestId("ws-panel");
  const status = async (path: string) =>
    (await curl_through(port, `${origin.url}${path}`, "-o", "/dev/null", "-w", "%{http_code}")).body;
  const registry = () => invoke<Registry>(page(), "get_scenarios", { workspaceId: ws });
  const named = async (name: string) => (await registry()).scenarios.find((s) => s.name === name);

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    port = await running_proxy_port(app.page);
    ws = (await invoke<{ activeId: string }>(app.page, "get_workspaces")).activeId;
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("turns a scenario's rules on only once it is activated from its preview", async () => {
    await poll(() => page().getByTestId("sc-active-name").textContent()).toBe("Current setup");
    await page().getByTestId("sc-menu").click();
    await page().getByTestId("sc-menu-manage").click();
    await panel().getByTestId("sc-new").click();
    const made = page().getByTestId("sc-new-dialog");
    await made.getByTestId("sc-field-name").fill("Blocking");
    await made.getByTestId("sc-field-ticket").fill("ftp://tracker.test/1");
    await made.getByTestId("sc-new-create").click();
    await poll(() => made.getByTestId("ws-error").textContent()).toBe("Ticket URL must use HTTP or HTTPS");
    await made.getByTestId("sc-field-ticket").fill("https://tracker.test/1");
    await made.getByTestId("sc-new-create").click();
    await poll(() => panel().getByTestId("sc-row").allTextContents()).toEqual(["Current setupactive", "Blocking"]);
    const blocking = (await named("Blocking"))!;
    // Two rules of the new scenario; the second can never fire after the first.
    for (const [id, name, path] of [
      ["s1", "All of sc", "/sc*"],
      ["s2", "Deep sc", "/sc/deep"],
    ] as const)
      await invoke(page(), "add_block_rule", {
        rule: { id, name, enabled: true, urlPattern: `${origin.url}${path}` },
        assignmentTarget: { type: "scenario", scenarioId: blocking.id },
      });
    expect(await status("/sc/deep")).toBe("200");
    await page().keyboard.press("Escape");
    await poll(() => page().getByTestId("ws-panel").count()).toBe(0);

    await page().getByTestId("sc-menu").click();
    await page().getByTestId("sc-menu-item").filter({ hasText: "Blocking" }).click();
    const preview = page().getByTestId("sc-preview");
    await poll(() => preview.getByTestId("sc-preview-on").textContent()).toBe("Rules turned on: 2");
    expect(await preview.getByTestId("sc-preview-off").textContent()).toBe("Rules turned off: 0");
    // The migrated first scenario has every tool off; a new one has them on.
    expect(await preview.getByTestId("sc-preview-tools-on").textContent()).toContain("Block List");
    expect(await preview.getByTestId("sc-preview-shadowed").textContent()).toContain("“Deep sc”");
    expect(await preview.getByTestId("sc-preview-shadowed").textContent()).toContain("hidden by “All of sc”");
    // A preview changes nothing.
    expect(await status("/sc/deep")).toBe("200");
    await preview.getByTestId("sc-activate").click();
    await poll(() => page().getByTestId("sc-activation").count()).toBe(0);
    await poll(() => page().getByTestId("sc-active-name").textContent()).toBe("Blocking");
    expect(await status("/sc/deep")).toBe("403");
    expect(await status("/other")).toBe("200");

    // Going back is previewed too; cancelled, nothing changes.
    await page().getByTestId("sc-menu").click();
    await page().getByTestId("sc-menu-item").filter({ hasText: "Current setup" }).click();
    await poll(() => page().getByTestId("sc-preview-off").textContent()).toBe("Rules turned off: 2");
    await page().getByTestId("sc-activation").getByRole("button", { name: "Cancel" }).click();
    expect((await registry()).activeScenarioId).toBe(blocking.id);
    expect(await status("/sc/deep")).toBe("403");
  });

  it("sends the scenario's tool switches, declarations, tags and a rule made independent to the engine", async () => {
    await page().getByTestId("sc-menu").click();
    await page().getByTestId("sc-menu-manage").click();
    const editor = panel().getByTestId("sc-editor");
    await poll(() => editor.getByTestId("sc-field-name").inputValue()).toBe("Blocking");

    // The active scenario's switch is the proxy's.
    await editor.getByTestId("sc-tool-blockList").click();
    await poll(async () => (await named("Blocking"))?.toolStates.blockListEnabled).toBe(false);
    expect(await status("/sc/deep")).toBe("200");
    await editor.getByTestId("sc-tool-blockList").click();
    await poll(async () => (await named("Blocking"))?.toolStates.blockListEnabled).toBe(true);
    expect(await status("/sc/deep")).toBe("403");

    await editor.getByTestId("sc-ssl").fill("api.example.com\n\n*.cdn.example.com");
    await editor.getByTestId("sc-save-ssl").click();
    await poll(async () => (await named("Blocking"))?.sslPrerequisites).toEqual([
      "api.example.com",
      "*.cdn.example.com",
    ]);
    await editor.getByTestId("sc-passthrough-mode").selectOption("denyUnmatched");
    await editor.getByTestId("sc-passthrough-hosts").fill("bank.example.com:443");
    await editor.getByTestId("sc-save-passthrough").click();
    await poll(() => editor.getByTestId("sc-passthrough-error").textContent()).toBe(
      "Invalid allowHosts entry 'bank.example.com:443'. Ports are not part of the host; list 'api.example.com' rather than 'api.example.com:443'.",
    );
    expect((await named("Blocking"))?.passthrough).toBeUndefined();
    await editor.getByTestId("sc-passthrough-hosts").fill("bank.example.com");
    await poll(() => editor.getByTestId("sc-passthrough-error").count()).toBe(0);
    await editor.getByTestId("sc-save-passthrough").click();
    await poll(async () => (await named("Blocking"))?.passthrough).toEqual({
      mode: "denyUnmatched",
      allowHosts: ["bank.example.com"],
    });

    await editor.getByTestId("sc-field-tags").fill("team=payments\nkind=regression");
    await editor.getByTestId("sc-save-tags").click();
    await poll(() =>
      panel().getByTestId("sc-row").filter({ hasText: "Blocking" }).getByTestId("sc-tag").allTextContents(),
    ).toEqual(["kind=regression", "team=payments"]);
    // A change made elsewhere shows in a field nobody is editing; an edited one is kept.
    const blocking_id = (await named("Blocking"))!.id;
    await editor.getByTestId("sc-ssl").fill("typed.example.com");
    await invoke(page(), "set_scenario_tags", { workspaceId: ws, scenarioId: blocking_id, tags: { team: "core" } });
    await invoke(page(), "set_scenario_ssl_prerequisites", {
      workspaceId: ws,
      scenarioId: blocking_id,
      hosts: ["elsewhere.example.com"],
    });
    await poll(() => editor.getByTestId("sc-field-tags").inputValue()).toBe("team=core");
    expect(await editor.getByTestId("sc-ssl").inputValue()).toBe("typed.example.com");

    // The description goes in whole; renaming the active scenario shows in the toolbar.
    await editor.getByTestId("sc-field-name").fill("Blocking shop");
    await editor.getByTestId("sc-field-acceptance").fill("  The shop answers 403  ");
    await editor.getByTestId("sc-field-ticket").fill("");
    await editor.getByTestId("sc-save").click();
    await poll(() => page().getByTestId("sc-active-name").textContent()).toBe("Blocking shop");
    expect(await named("Blocking shop")).toMatchObject({ acceptanceCriteria: "The shop answers 403" });
    expect((await named("Blocking shop"))?.ticketUrl).toBeUndefined();
    await editor.getByTestId("sc-field-name").fill("Current SETUP");
    await editor.getByTestId("sc-save").click();
    await poll(() => editor.getByTestId("sc-meta-error").textContent()).toBe(
      "Scenario names must be unique within a Workspace",
    );
    await editor.getByTestId("sc-field-name").fill("Blocking");
    await editor.getByTestId("sc-save").click();
    await poll(() => page().getByTestId("sc-active-name").textContent()).toBe("Blocking");

    // The scenario gets its own copy in the same place; the original stays in the library.
    const rule = editor.getByTestId("sc-rule").filter({ hasText: "All of sc" });
    await rule.getByTestId("sc-independent").click();
    await poll(async () => (await named("Blocking"))?.ruleRefs.blockList[0]).not.toBe("s1");
    const refs = (await named("Blocking"))!.ruleRefs.blockList;
    expect(refs).toHaveLength(2);
    expect(refs[1]).toBe("s2");
    const library = await invoke<{ blockRules: { id: string; name: string }[] }>(page(), "get_workspace_rules", {
      workspaceId: ws,
    });
    expect(library.blockRules.map((r) => r.id).sort()).toEqual([refs[0], "s1", "s2"].sort());
    expect(await status("/sc/deep")).toBe("403");
  });

  it("duplicates and deletes a scenario", async () => {
    const editor = panel().getByTestId("sc-editor");
    await editor.getByTestId("sc-copy-name").fill("blocking");
    await editor.getByTestId("sc-duplicate").click();
    await poll(() => editor.getByTestId("ws-error").textContent()).toBe(
      "Scenario names must be unique within a Workspace",
    );
    await editor.getByTestId("sc-copy-name").fill("Blocking again");
    await editor.getByTestId("sc-duplicate").click();
    await poll(() => panel().getByTestId("sc-row").count()).toBe(3);
    const copy = (await named("Blocking again"))!;
    expect(copy.ruleRefs.blockList).toEqual((await named("Blocking"))!.ruleRefs.blockList);

    await panel().getByTestId("sc-row").filter({ hasText: "Blocking again" }).click();
    await poll(() => panel().getByTestId("sc-field-name").inputValue()).toBe("Blocking again");
    // Activated, its report names the prerequisites this machine does not decrypt.
    await panel().getByTestId("sc-preview-activate").click();
    await page().getByTestId("sc-activate").click();
    await poll(() => page().getByTestId("sc-report-ssl").textContent()).toContain("elsewhere.example.com");
    await page().getByTestId("sc-report-close").click();
    await poll(() => page().getByTestId("sc-active-name").textContent()).toBe("Blocking again");
    // Deleting the active scenario says which one takes its place.
    await panel().getByTestId("sc-delete").click();
    await poll(() => page().getByTestId("sc-delete-dialog").textContent()).toContain(
      "“Current setup” becomes the active scenario.",
    );
    await page().getByTestId("sc-delete-confirm").click();
    await poll(() => panel().getByTestId("sc-row").count()).toBe(2);
    expect((await registry()).scenarios.map((s) => s.name)).toEqual(["Current setup", "Blocking"]);
    await poll(() => page().getByTestId("sc-active-name").textContent()).toBe("Current setup");
    expect(await status("/sc/deep")).toBe("200");
  });

  it("lists the scenarios of the workspace picked in the dialog, not only the active one's", async () => {
    const other = await invoke<{ id: string }>(page(), "create_workspace", { name: "Other" });
    await invoke(page(), "create_scenario", { workspaceId: other.id, metadata: { name: "Only in Other" } });
    await invoke(page(), "set_active_workspace", { id: ws });
    await poll(() => page().getByTestId("sc-active-name").textContent()).toBe("Current setup");
    if (await panel().count()) await page().keyboard.press("Escape");
    await poll(() => panel().count()).toBe(0);
    await page().getByTestId("sc-menu").click();
    await page().getByTestId("sc-menu-manage").click();
    await panel().getByTestId("ws-tab-workspaces").click();
    await panel().getByTestId("ws-row").filter({ hasText: "Other" }).click();
    await panel().getByTestId("ws-tab-scenarios").click();
    await poll(() => panel().textContent()).toContain("Scenarios of “Other”");
    await poll(() => panel().getByTestId("sc-row").allTextContents()).toContain("Only in Other");
    const mine = (await registry()).scenarios.map((s) => s.name).filter((n) => n !== "Current setup");
    for (const name of mine) expect(await panel().getByTestId("sc-row").allTextContents()).not.toContain(name);
    // Back on the Workspaces tab the same workspace is picked; opened again, the dialog starts on the active one.
    await panel().getByTestId("ws-tab-workspaces").click();
    expect(await panel().getByTestId("ws-row").filter({ hasText: "Other" }).getAttribute("aria-selected")).toBe("true");
    await page().keyboard.press("Escape");
    await poll(() => panel().count()).toBe(0);
    await page().getByTestId("sc-menu").click();
    await page().getByTestId("sc-menu-manage").click();
    await poll(() => panel().getByTestId("sc-row").allTextContents()).not.toContain("Only in Other");
    expect(await panel().textContent()).not.toContain("Scenarios of “Other”");
    // The toolbar still names the active workspace's scenario.
    expect(await page().getByTestId("sc-active-name").textContent()).toBe("Current setup");
  });
});
