import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

const kKinds = ["mapLocal", "blockList", "networkConditioning", "breakpoints", "scripting"] as const;
const kNames = ["Map Local", "Block List", "Network Conditioning", "Breakpoints", "Scripting"];
const kSwitch: Record<(typeof kKinds)[number], string> = {
  mapLocal: "mapLocalEnabled",
  blockList: "blockListEnabled",
  networkConditioning: "networkConditioningEnabled",
  breakpoints: "breakpointsEnabled",
  scripting: "scriptingEnabled",
};

// Every rule tool is reached the same way: a tab of the main window's rules area and a window of
// its own, both the same view following the same engine.
describe("the five rule tools", () => {
  let app: App;
  beforeAll(async () => {
    app = await start_app();
  });
  afterAll(async () => {
    await app?.close();
  });

  it("are each a tab of the rules area, opened from the Tools menu", async () => {
    const page = app.page;
    await page.getByTestId("tools-menu").click();
    const items = await page.getByRole("menuitem").allTextContents();
    for (const name of kNames) expect(items).toContain(name);
    await page.getByTestId("tools-rules-area").click();
    await page.getByTestId("rules-panel").waitFor();
    expect(await page.getByRole("tab").allTextContents()).toEqual(kNames);
    for (const kind of kKinds) {
      await page.getByTestId(`rules-tab-${kind}`).click();
      const tool = page.getByTestId(`rule-tool-${kind}`);
      await tool.getByTestId("tool-switch").waitFor();
      expect(await tool.getByTestId("rule-new").isEnabled()).toBe(true);
    }
  });

  it("are each the same view in their own window, whose switch the main window follows", async () => {
    const page = app.page;
    for (const kind of kKinds) {
      const win = await app.context.newPage();
      try {
        await win.goto(`${app.url}?tool=${kind}&toolWindowId=${kind}`);
        const sw = win.getByTestId(`rule-tool-${kind}`).getByTestId("tool-switch");
        await poll(() => sw.isEnabled()).toBe(true);
        const was = await sw.isChecked();
        await sw.click();
        await poll(async () => (await invoke<Record<string, boolean>>(page, "get_tools_enabled"))[kSwitch[kind]]).toBe(
          !was,
        );
        await page.getByTestId(`rules-tab-${kind}`).click();
        await poll(() => page.getByTestId(`rule-tool-${kind}`).getByTestId("tool-switch").isChecked()).toBe(!was);
      } finally {
        await win.close();
      }
    }
  });

  it("asks for the shown tool's own window from the rules area, and says why none opened", async () => {
    const page = app.page;
    await page.getByTestId("rules-tab-scripting").click();
    await page.getByTestId("rules-pop-out").click();
    // The test host has no display: the engine's refusal shows where the user asked.
    const fault = page.getByTestId("rules-window-fault");
    await fault.waitFor();
    expect(await fault.textContent()).toContain("tool-scripting");
  });
});

describe("the scripts' console in the main window", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("holds the lines of scripts that ran before its tab was opened", async () => {
    const page = app.page;
    const port = await running_proxy_port(page);
    await invoke(page, "set_scripting_enabled", { enabled: true });
    await invoke(page, "add_script_rule", {
      rule: {
        id: "early",
        name: "early",
        urlPattern: `${origin.url}/*`,
        enabled: true,
        runOnRequest: true,
        script: 'fn on_request(req) { print("early " + req.path); req }',
      },
    });
    expect((await curl_through(port, `${origin.url}/before-tab`)).code).toBe(0);
    await page.keyboard.press("Control+Shift+L");
    await page.getByTestId("rules-tab-scripting").click();
    await page.getByTestId("script-console-line").filter({ hasText: "early /before-tab" }).waitFor();
  });
});
