import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

interface Payload {
  activeId: string;
  workspaces: { id: string; name: string }[];
}

// The test stands in for the user picking files in the shell's save and open dialogs.
async function answer_dialogs(page: Page): Promise<{ save?: string; open?: string }> {
  const answers: { save?: string; open?: string } = {};
  await page.route("**/__corvane/invoke", async (route) => {
    const message = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string };
    const value =
      message.cmd === "plugin:dialog|save"
        ? answers.save
        : message.cmd === "plugin:dialog|open"
          ? answers.open
          : undefined;
    if (value !== undefined) await route.fulfill({ body: JSON.stringify({ ok: true, value }) });
    else await route.continue();
  });
  return answers;
}

async function open_panel(page: Page, tab: "workspaces" | "scenarios") {
  await page.getByTestId(tab === "workspaces" ? "ws-menu" : "sc-menu").click();
  await page.getByTestId(tab === "workspaces" ? "ws-menu-manage" : "sc-menu-manage").click();
  return page.getByTestId("ws-panel");
}

// Bundles against the real engine: a workspace leaves one data directory as a file and comes back
// whole in a fresh one; a damaged file is refused before anything changes.
describe("bundles", () => {
  let origin: Awaited<ReturnType<typeof start_origin>>;
  let app: App | undefined;
  const dir = mkdtempSync(join(tmpdir(), "corvane-bundles-"));
  const bundle = join(dir, "Shipping.corvane-workspace.json");

  beforeAll(async () => {
    origin = await start_origin();
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
    rmSync(dir, { recursive: true, force: true });
  });

  it("exports a workspace to a file that a fresh data directory imports with its rules", async () => {
    const first = await start_app();
    app = first;
    const port = await running_proxy_port(first.page);
    await invoke(first.page, "create_workspace", { name: "Shipping" });
    await invoke(first.page, "add_map_local_rule", {
      rule: {
        id: "m1",
        name: "Stub order",
        enabled: true,
        urlPattern: `${origin.url}/order*`,
        sourceType: "inline",
        body: '{"stub":1}',
        localPath: "",
      },
    });
    await invoke(first.page, "set_map_local_enabled", { enabled: true });
    expect((await curl_through(port, `${origin.url}/order/7`)).body).toBe('{"stub":1}');

    const dialogs = await answer_dialogs(first.page);
    dialogs.save = bundle;
    const panel = await open_panel(first.page, "workspaces");
    await poll(() => panel.getByTestId("ws-details").getByTestId("ws-rename-name").inputValue()).toBe("Shipping");
    await panel.getByTestId("ws-export").click();
    await poll(() => panel.getByTestId("ws-panel-notice").textContent()).toBe(`“Shipping” exported to ${bundle}`);
    expect(JSON.parse(readFileSync(bundle, "utf8"))).toMatchObject({ format: "corvane.workspace", name: "Shipping" });
    await first.close();
    app = undefined;

    const second = await start_app();
    app = second;
    const port2 = await running_proxy_port(second.page);
    const answers = await answer_dialogs(second.page);
    answers.open = bundle;
    const panel2 = await open_panel(second.page, "workspaces");
    await panel2.getByTestId("ws-import").click();
    const preview = second.page.getByTestId("import-preview");
    await poll(() => preview.textContent()).toContain("A new workspace “Shipping”");
    expect(await preview.textContent()).toContain("Map Local: 1 rule");
    expect(await preview.textContent()).toContain("Scenarios: 1");
    // Before the import nothing is there.
    expect((await invoke<Payload>(second.page, "get_workspaces")).workspaces.map((w) => w.name)).toEqual(["Default"]);
    await second.page.getByTestId("import-confirm").click();
    await poll(() => panel2.getByTestId("ws-panel-notice").textContent()).toBe("Imported as “Shipping”");
    // Added beside the others, not made active.
    const after = await invoke<Payload>(second.page, "get_workspaces");
    expect(after.workspaces.map((w) => w.name)).toEqual(["Default", "Shipping"]);
    expect(await second.page.getByTestId("ws-active-name").textContent()).toBe("Default");
    expect((await curl_through(port2, `${origin.url}/order/7`)).body).toBe("hello from /order/7");

    await poll(() => panel2.getByTestId("ws-library").textContent()).toContain("Stub order");
    await panel2.getByTestId("ws-switch").click();
    await poll(() => second.page.getByTestId("ws-active-name").textContent()).toBe("Shipping");
    expect((await curl_through(port2, `${origin.url}/order/7`)).body).toBe('{"stub":1}');
  });

  it("refuses a truncated workspace or scenario bundle and changes nothing", async () => {
    const page = app!.page;
    const answers = await answer_dialogs(page);
    const text = readFileSync(bundle, "utf8");
    const cut = join(dir, "cut.corvane-workspace.json");
    writeFileSync(cut, text.slice(0, Math.floor(text.length / 2)));
    const before = await invoke<Payload>(page, "get_workspaces");

    answers.open = cut;
    const panel = page.getByTestId("ws-panel");
    await panel.getByTestId("ws-tab-workspaces").click();
    await panel.getByTestId("ws-import").click();
    const dialog = page.getByTestId("import-dialog");
    await poll(() => dialog.getByTestId("import-refused").textContent()).toMatch(
      /^This file cannot be imported: This is not a Corvane Workspace file: /,
    );
    expect(await dialog.getByTestId("import-confirm").count()).toBe(0);
    await page.keyboard.press("Escape");
    expect(await invoke<Payload>(page, "get_workspaces")).toEqual(before);

    // A scenario goes out through the shell's file commands, into the download folder: the picker
    // is answered in the page here, so the shell has no pick of the user's to let it write elsewhere.
    const downloads = join(app!.home, "Downloads");
    mkdirSync(downloads, { recursive: true });
    const scenario_file = join(downloads, "Current-setup.corvane-scenario.json");
    answers.save = scenario_file;
    await panel.getByTestId("ws-tab-scenarios").click();
    await panel.getByTestId("sc-export").click();
    await poll(() => panel.getByTestId("sc-panel-notice").textContent()).toBe(
      `“Current setup” exported to ${scenario_file}`,
    );
    const scenario_text = readFileSync(scenario_file, "utf8");
    expect(JSON.parse(scenario_text)).toMatchObject({
      metadata: { name: "Current setup" },
      rules: { mapLocal: [{ rule: { name: "Stub order" } }] },
    });

    const ws = (await invoke<Payload>(page, "get_workspaces")).activeId;
    const scenarios_before = await invoke(page, "get_scenarios", { workspaceId: ws });
    const cut_scenario = join(downloads, "cut.corvane-scenario.json");
    writeFileSync(cut_scenario, scenario_text.slice(0, 40));
    answers.open = cut_scenario;
    await panel.getByTestId("sc-import").click();
    await poll(() => dialog.getByTestId("import-refused").textContent()).toMatch(
      /^This file cannot be imported: .*JSON/,
    );
    await page.keyboard.press("Escape");
    expect(await invoke(page, "get_scenarios", { workspaceId: ws })).toEqual(scenarios_before);

    // The whole file previews; its name is taken, so it imports only under another.
    answers.open = scenario_file;
    await panel.getByTestId("sc-import").click();
    await poll(() => dialog.getByTestId("import-collision").count()).toBe(1);
    expect(await dialog.getByTestId("import-preview").textContent()).toContain("Map Local: 1 rule");
    expect(await dialog.getByTestId("import-confirm").isDisabled()).toBe(true);
    await dialog.getByTestId("import-name").fill("Imported setup");
    await dialog.getByTestId("import-repreview").click();
    await poll(() => dialog.getByTestId("import-collision").count()).toBe(0);
    await dialog.getByTestId("import-confirm").click();
    await poll(() => panel.getByTestId("sc-panel-notice").textContent()).toBe("Imported as “Imported setup”");
    await poll(() => panel.getByTestId("sc-row").allTextContents()).toEqual(["Current setupactive", "Imported setup"]);
  });
});
