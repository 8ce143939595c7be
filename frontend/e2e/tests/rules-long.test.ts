// A rule list thousands long: only the rows in sight are drawn, and the keys still reach every
// rule, top to bottom and back.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { invoke, poll, start_app, type App } from "../harness";

const kRules = 2000;

describe("a block list of 2,000 rules", () => {
  let app: App;
  const page = () => app.page;
  const list = () => page().getByTestId("rule-tool-blockList").getByTestId("rule-list");
  const rows = () => list().getByTestId("rule-row");
  const focused = () =>
    page().evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      return { id: el?.dataset.ruleId ?? null, pos: Number(el?.getAttribute("aria-posinset") ?? 0) };
    });
  // The focused row lies inside the list's box, not merely in the DOM.
  const focused_in_sight = () =>
    page().evaluate(() => {
      const el = document.activeElement as HTMLElement;
      const box = el.closest('[role="listbox"]')!.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
    });

  beforeAll(async () => {
    app = await start_app();
    // The rules come in one bundle, as a user's long list would: adding them one by one makes the
    // engine store the list 2,000 times, minutes under a sanitizer. One rule made here gives the
    // bundle its shape; the copy holds kRules of them, a second apart in age so the list's order is
    // theirs, and becomes the active workspace.
    await invoke(page(), "add_block_rule", {
      rule: { id: "seed", name: "Seed", enabled: true, urlPattern: "*://seed.test/*" },
    });
    const { activeId } = await invoke<{ activeId: string }>(page(), "get_workspaces");
    const dir = mkdtempSync(join(tmpdir(), "corvane-long-"));
    const file = join(dir, "long.corvane-workspace.json");
    await invoke(page(), "export_workspace_bundle", { workspaceId: activeId, path: file });
    const bundle = JSON.parse(readFileSync(file, "utf8"));
    const ids = Array.from({ length: kRules }, (_, i) => `r${String(i).padStart(4, "0")}`);
    bundle.rules.blockList = ids.map((id, i) => {
      const at = new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString();
      return { id, name: `Rule ${i}`, enabled: true, urlPattern: `*://host${i}.test/*`, createdAt: at, updatedAt: at };
    });
    bundle.scenarios[0].ruleRefs.blockList = ids;
    writeFileSync(file, JSON.stringify(bundle));
    const long = await invoke<{ id: string }>(page(), "import_workspace_bundle", { path: file, name: "Long list" });
    await invoke(page(), "set_active_workspace", { id: long.id });
    rmSync(dir, { recursive: true, force: true });
    expect((await invoke<unknown[]>(page(), "get_block_rules")).length).toBe(kRules);
    await page().keyboard.press("Control+Shift+L");
    await page().getByTestId("rules-tab-blockList").click();
  });
  afterAll(async () => {
    await app?.close();
  });

  it("draws a window of rows, not all of them", async () => {
    await rows().first().waitFor();
    const drawn = await rows().count();
    expect(drawn).toBeGreaterThan(3);
    expect(drawn).toBeLessThan(80);
    // The list scrolls over all of them: its box is as tall as every row together.
    const { scroll, client } = await list().evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight }));
    expect(scroll).toBeGreaterThan(client * 20);
    expect(await rows().first().getAttribute("aria-setsize")).toBe(String(kRules));
  });

  it("walks the whole list with keys, and the row reached keeps focus in sight", async () => {
    await rows().first().focus();
    expect(await focused()).toMatchObject({ pos: 1 });
    await page().keyboard.press("End");
    await poll(focused).toMatchObject({ pos: kRules });
    await poll(focused_in_sight).toBe(true);
    expect(await rows().count()).toBeLessThan(80);
    await page().keyboard.press("ArrowUp");
    await poll(focused).toMatchObject({ pos: kRules - 1 });
    await page().keyboard.press("PageUp");
    await poll(async () => (await focused()).pos).toBeLessThan(kRules - 2);
    await page().keyboard.press("Home");
    await poll(focused).toMatchObject({ pos: 1 });
    await poll(focused_in_sight).toBe(true);
    // Thirty steps down, one row at a time, each reached and each in sight.
    for (let i = 2; i <= 31; i++) {
      await page().keyboard.press("ArrowDown");
      await poll(async () => (await focused()).pos).toBe(i);
    }
    await poll(focused_in_sight).toBe(true);
    // Keys pressed in quick succession: the list settles on the last one and stays there.
    for (let round = 0; round < 5; round++) {
      for (const key of ["End", "ArrowUp", "PageUp", "Home"]) await page().keyboard.press(key);
      await poll(focused).toMatchObject({ pos: 1 });
      const settled = await list().evaluate(async (el) => {
        for (let i = 0; i < 20; i++) await new Promise(requestAnimationFrame);
        return el.scrollTop;
      });
      expect(settled, `round ${round}`).toBe(0);
      for (let i = 0; i < 3; i++) await page().keyboard.press("ArrowDown");
      await poll(focused).toMatchObject({ pos: 4 });
      await page().keyboard.press("Home");
    }
  });

  it("keeps focus on its row while the list is scrolled away with the wheel, and acts on that rule", async () => {
    const at = await focused();
    await list().evaluate((el) => (el.scrollTop = el.scrollHeight));
    await poll(() =>
      rows()
        .filter({ hasText: `Rule ${kRules - 1}` })
        .count(),
    ).toBe(1);
    expect(await focused()).toEqual(at);
    // Enter opens the focused rule's form, Space switches it off in the engine.
    await page().keyboard.press("Enter");
    await poll(() => page().getByTestId("rule-tool-blockList").getByTestId("field-name").inputValue()).toBe(
      `Rule ${at.pos - 1}`,
    );
    await page().locator(`[data-rule-id="${at.id}"]`).focus();
    await page().keyboard.press(" ");
    await poll(
      async () =>
        (await invoke<{ id: string; enabled: boolean }[]>(page(), "get_block_rules")).find((r) => r.id === at.id)
          ?.enabled,
    ).toBe(false);
  });
});
