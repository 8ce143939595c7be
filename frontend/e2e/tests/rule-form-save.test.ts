// A rule form saved by its keys the moment it is filled, before the engine has said a word on the
// typed pattern, and a form whose tool is switched on from its note: a save asked for saves what
// the form holds or says why not, and the focus stays in the form.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

interface Rule {
  name: string;
  urlPattern: string;
}

// The focused element's test id, "body" for none.
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return !el || el === document.body ? "body" : (el.dataset.testid ?? el.tagName);
  });

describe("a rule form saved at once", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  let port = 0;
  const page = () => app.page;
  const block_rules = () => invoke<Rule[]>(page(), "get_block_rules");

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    port = await running_proxy_port(page());
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  // The engine's checks of a typed pattern are held back until the test lets them go, so the save
  // comes first however slow the machine is: what a paste then Enter does on a fast one.
  async function tool_window() {
    const win = await app.context.newPage();
    let release = () => {};
    let held = Promise.resolve();
    await win.route("**/__corvane/invoke", async (route) => {
      const cmd = (route.request().postDataJSON() as { cmd?: string } | null)?.cmd;
      if (cmd === "validate_rule_url_pattern") await held;
      await route.continue();
    });
    await win.goto(app.url + "?tool=blockList&toolWindowId=blockList");
    const tool = win.getByTestId("rule-tool-blockList");
    await tool.getByTestId("rule-new").click();
    await poll(() => focused(win)).toBe("field-name");
    return {
      win,
      form: tool.getByTestId("rule-form"),
      hold: () => (held = new Promise<void>((r) => (release = r))),
      release: () => release(),
    };
  }

  it.each(["Enter", "Control+Enter"])(
    "saves a rule typed and saved by %s before its pattern is checked",
    async (key) => {
      const { win, form, hold, release } = await tool_window();
      const name = `at once by ${key}`;
      const pattern = `${origin.url}/at-once/${key}`;
      await form.getByTestId("field-name").fill(name);
      hold();
      await form.getByTestId("field-urlPattern").fill(pattern);
      await form.getByTestId("field-urlPattern").press(key);
      release();
      await poll(async () => (await block_rules()).filter((r) => r.name === name).map((r) => r.urlPattern)).toEqual([
        pattern,
      ]);
      await poll(() => form.getByTestId("rule-notice").textContent()).toBe("Saved.");
      await win.close();
    },
  );

  it.each(["Enter", "Control+Enter"])(
    "says why not when a pattern typed and saved by %s is one the engine refuses",
    async (key) => {
      const { win, form, hold, release } = await tool_window();
      const name = `refused by ${key}`;
      await form.getByTestId("field-name").fill(name);
      hold();
      await form.getByTestId("field-urlPattern").fill("http://a b/*");
      await form.getByTestId("field-urlPattern").press(key);
      release();
      await poll(() => form.getByTestId("rule-notice").textContent()).toBe("Not saved: see the marked field.");
      expect(await form.getByTestId("field-fault").textContent()).toBe("The engine does not accept this pattern.");
      expect(await focused(win)).toBe("field-urlPattern");
      // Asked again with the fault known (Save off), the answer is the same.
      await form.getByTestId("field-name").press("Enter");
      await poll(() => focused(win)).toBe("field-urlPattern");
      expect((await block_rules()).some((r) => r.name === name)).toBe(false);
      await win.close();
    },
  );

  it("keeps the focus in the form when its note's button switches the tool on, so Ctrl+Enter saves", async () => {
    await invoke(page(), "set_block_list_enabled", { enabled: false });
    expect((await curl_through(port, `${origin.url}/switched/on`)).code).toBe(0);
    const row = page().getByTestId("traffic-row").filter({ hasText: "/switched/on" });
    await row.click({ button: "right" });
    await page().getByTestId("row-menu-blockList").click();
    const tool = page().getByTestId("rule-tool-blockList");
    await poll(() => focused(page())).toBe("field-name");
    await tool.getByTestId("tool-off").waitFor();
    await page().keyboard.press("Shift+Tab");
    expect(await focused(page())).toBe("tool-off-switch");
    await page().keyboard.press("Space");
    await poll(
      async () => (await invoke<{ blockListEnabled: boolean }>(page(), "get_tools_enabled")).blockListEnabled,
    ).toBe(true);
    await poll(() => tool.getByTestId("tool-off").count()).toBe(0);
    expect(await focused(page())).toBe("field-name");
    await page().keyboard.press("Control+Enter");
    await poll(async () => (await block_rules()).map((r) => r.urlPattern)).toContain(`${origin.url}/switched/on`);
  });
});
