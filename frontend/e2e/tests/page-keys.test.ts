// The page by keys: the inspector's tabs by the arrows, F6 round the regions from anywhere, the
// focus after a replay is sent and when the row menu opens a rule, the keys' help, and a block
// rule made from a plain-HTTP exchange while the Block List is off.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, until, type App } from "../harness";

describe("the page by keys", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  let port = 0;
  const page = () => app.page;
  const row = (path: string) => page().getByTestId("traffic-row").filter({ hasText: path }).first();
  // The focused element's test id, or its region's for one without.
  const focused = () =>
    page().evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      if (!el || el === document.body) return "body";
      return el.dataset.testid ?? `in:${el.closest<HTMLElement>("[data-testid]")?.dataset.testid ?? el.tagName}`;
    });
  const blur = () => page().evaluate(() => (document.activeElement as HTMLElement | null)?.blur());

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    port = await running_proxy_port(page());
    for (const path of ["/keys/one", "/keys/two"])
      expect((await curl_through(port, `${origin.url}${path}`)).code).toBe(0);
    await until("both exchanges are listed", async () =>
      (await page().getByTestId("traffic-row").count()) === 2 ? true : undefined,
    );
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("moves the focus with the inspector tab the arrows choose", async () => {
    await row("/keys/one").click();
    await page().getByTestId("insp-tab-overview").focus();
    for (const [key, tab] of [
      ["ArrowRight", "insp-tab-request"],
      ["ArrowRight", "insp-tab-response"],
      ["ArrowLeft", "insp-tab-request"],
      ["ArrowLeft", "insp-tab-overview"],
    ]) {
      await page().keyboard.press(key!);
      await poll(focused).toBe(tab);
      expect(await page().getByTestId(tab!).getAttribute("aria-selected")).toBe("true");
    }
    expect(app.errors).toEqual([]);
  });

  it("walks the regions by F6 from the page's body, the rules area among them, and back by Shift+F6", async () => {
    await row("/keys/one").click();
    await page().keyboard.press("Control+Shift+L");
    await page().getByTestId("rules-panel").waitFor();
    await blur();
    const seen: string[] = [];
    for (let i = 0; i < 6; i++) {
      const before = await focused();
      await page().keyboard.press("F6");
      await poll(focused).not.toBe(before);
      seen.push(await focused());
    }
    // The sidebar's sources list takes the focus on itself or on its option, as it keeps it.
    const sources = seen[0]!.replace(/^in:/, "");
    expect([sources, ...seen.slice(1)]).toEqual([
      "sources",
      "filter-input",
      "traffic-list",
      "detail-pane",
      seen[4],
      seen[0],
    ]);
    expect(seen[4]).toMatch(/^rules-tab-/);
    await blur();
    await page().keyboard.press("Shift+F6");
    await poll(focused).toMatch(/^rules-tab-/);
    await page().keyboard.press("Shift+F6");
    await poll(focused).toBe("detail-pane");
    await page().getByTestId("rules-close").click();
  });

  it("names in its help the keys for the workspaces, the paused exchange and sending", async () => {
    await blur();
    await page().keyboard.press("F1");
    const help = page().getByTestId("key-help");
    await help.waitFor();
    const rows = await help.locator(".key-help-row").allTextContents();
    for (const [keys, words] of [
      ["Ctrl+Shift+Y", "workspaces"],
      ["Ctrl+Shift+B", "paused exchange"],
      ["Ctrl+Enter", "Send the replay"],
      ["Ctrl+Page Down", "Next tab"],
    ])
      expect(rows.find((r) => r.includes(keys!))).toContain(words);
    await page().keyboard.press("Escape");
    await poll(() => help.count()).toBe(0);
  });

  it("keeps the focus in the replay editor's field after Ctrl+Enter sends it", async () => {
    await row("/keys/two").click();
    await page().getByTestId("insp-tab-replay").click();
    const url = page().getByTestId("replay-url");
    await url.fill(`${origin.url}/keys/sent`);
    await url.press("Control+Enter");
    await poll(() => page().getByTestId("replay-outcome").textContent()).toMatch(/^Answered 200/);
    // The answer is the new exchange, selected, its editor drawn in place of the first.
    await poll(() => row("/keys/sent").getAttribute("aria-selected")).toBe("true");
    await poll(() => url.inputValue()).toBe(`${origin.url}/keys/sent`);
    await poll(focused).toBe("replay-url");
    // Typing goes on where it was.
    await page().keyboard.type("?again");
    expect(await url.inputValue()).toBe(`${origin.url}/keys/sent?again`);
  });

  it("opens a block rule from the row menu with the focus in its form, worded for plain HTTP, and offers to switch the Block List on", async () => {
    await invoke(page(), "set_block_list_enabled", { enabled: false });
    await row("/keys/one").click({ button: "right" });
    await page().getByTestId("row-menu-blockList").click();
    const bl = page().getByTestId("rule-tool-blockList");
    await poll(focused).toBe("field-name");
    expect(await bl.getByTestId("field-urlPattern").inputValue()).toBe(`${origin.url}/keys/one`);

    // The engine's answer is about HTTPS to the same host; the plain rule itself is not at fault.
    const gap = bl.getByTestId("tunnel-gap");
    await poll(() => gap.textContent()).toContain("plain HTTP to 127.0.0.1");
    expect(await gap.textContent()).toContain("HTTPS to 127.0.0.1");
    expect(await gap.textContent()).not.toContain("sees only the tunnel");

    const off = bl.getByTestId("tool-off");
    expect(await off.textContent()).toContain("Block List is off");
    await bl.getByTestId("rule-save").click();
    await poll(() => bl.getByTestId("rule-row").count()).toBe(1);
    // Saved, it blocks nothing yet, and the form still says why.
    expect((await curl_through(port, `${origin.url}/keys/one`)).body).toBe("hello from /keys/one");
    expect(await off.isVisible()).toBe(true);
    await bl.getByTestId("tool-off-switch").click();
    await poll(
      async () => (await invoke<{ blockListEnabled: boolean }>(page(), "get_tools_enabled")).blockListEnabled,
    ).toBe(true);
    await poll(() => off.count()).toBe(0);
    expect((await curl_through(port, `${origin.url}/keys/one`, "-o", "/dev/null", "-w", "%{http_code}")).body).toBe(
      "403",
    );
  });
});
