// The areas in French, whose texts run longest, at the sizes their windows open with: every field
// keeps room to be used, controls wear the page's look, and no region draws over another.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";

describe("the areas in French", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  const page = () => app.page;

  beforeAll(async () => {
    [app, origin] = await Promise.all([
      start_app({ colorScheme: "dark", viewport: { width: 1100, height: 800 } }),
      start_origin(),
    ]);
    await invoke(page(), "set_app_language", { language: "fr" });
    await page().reload();
    const port = await running_proxy_port(page());
    expect((await curl_through(port, `${origin.url}/a`)).code).toBe(0);
    await page().getByTestId("traffic-row").first().waitFor();
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("keeps the sidebar's lists inside it when the sessions area takes the height, the Rules button clickable", async () => {
    await page().getByTestId("sessions-open").click();
    await page().getByTestId("sessions-panel").waitFor();
    await poll(() => page().locator(".sidebar").getByText("curl").count()).toBe(1);
    // Whatever part of a sidebar entry lies outside the sidebar is not drawn over what is there.
    const drawn_outside = await page().evaluate(() => {
      const bar = document.querySelector(".sidebar")!;
      const box = bar.getBoundingClientRect();
      const out: string[] = [];
      for (const el of bar.querySelectorAll<HTMLElement>("h2, p, [role='option']")) {
        const r = el.getBoundingClientRect();
        for (const y of [r.top + 2, (r.top + r.bottom) / 2, r.bottom - 2]) {
          if (y >= box.top && y <= box.bottom) continue;
          const hit = document.elementFromPoint(r.left + 12, y);
          if (hit && el.contains(hit)) out.push(el.textContent ?? "");
        }
      }
      return out;
    });
    expect(drawn_outside).toEqual([]);
    await page().getByTestId("rules-open").click();
    await page().getByTestId("rules-panel").waitFor();
    await page().keyboard.press("Control+Shift+L");
    await page().getByTestId("sessions-close").click();
  });

  it("lines up a rule form's method, priority and switch, a hint under one not lifting it", async () => {
    await page().keyboard.press("Control+Shift+L");
    const tool = page().getByTestId("rule-tool-mapLocal");
    await tool.getByTestId("rule-new").click();
    const top = (id: string) => tool.getByTestId(id).evaluate((el) => Math.round(el.getBoundingClientRect().top));
    const method = await top("field-method");
    expect(await top("field-priority")).toBe(method);
    // The switch sits within the height of the fields beside it.
    const check = await tool.getByTestId("field-enabled").evaluate((el) => el.getBoundingClientRect().top);
    const height = await tool.getByTestId("field-method").evaluate((el) => el.getBoundingClientRect().height);
    expect(check).toBeGreaterThanOrEqual(method);
    expect(check).toBeLessThanOrEqual(method + height);
    await page().keyboard.press("Escape");
    await page().keyboard.press("Control+Shift+L");
  });

  // The rule tools beside a live editor or console are the narrowest; each window opens at 600 x 400 at least.
  it.each(["breakpoints", "scripting", "mapLocal"])(
    "gives the %s form room in its own window at its smallest size",
    async (kind) => {
      await page().setViewportSize({ width: 600, height: 400 });
      await page().goto(`${app.url}?tool=${kind}&toolWindowId=${kind}`);
      const tool = page().getByTestId(`rule-tool-${kind}`);
      await tool.getByTestId("rule-new").click();
      const box = (id: string) => tool.getByTestId(id).evaluate((el) => el.getBoundingClientRect().toJSON() as DOMRect);
      for (const id of ["field-name", "field-urlPattern"]) {
        const r = await box(id);
        expect(r.width, id).toBeGreaterThanOrEqual(240);
        expect(r.right, id).toBeLessThanOrEqual(600);
      }
      // Buttons keep their words on one line.
      for (const id of ["rule-new", "rule-from-exchange"]) expect((await box(id)).height, id).toBeLessThan(36);
      const hint = await tool
        .locator(".rule-hint")
        .first()
        .evaluate((el) => ({
          right: el.getBoundingClientRect().right,
          form: el.closest("form")!.getBoundingClientRect().right,
        }));
      expect(hint.right).toBeLessThanOrEqual(hint.form + 1);
    },
  );

  describe("the settings window at its smallest size", () => {
    beforeAll(async () => {
      await page().setViewportSize({ width: 600, height: 500 });
    });

    it("gives each network field room beside its long label", async () => {
      await page().goto(`${app.url}?settings=1&section=network`);
      const form = page().getByTestId("network-form");
      await form.waitFor();
      await form.getByTestId("network-use-parent").check();
      const fields = await form.locator(".settings-grid").evaluateAll((grids) =>
        grids.flatMap((g) =>
          [...g.querySelectorAll<HTMLElement>("input, select")].map((el) => {
            const r = el.getBoundingClientRect();
            return {
              id: el.id || el.dataset.testid || "",
              width: r.width,
              right: r.right,
              edge: g.getBoundingClientRect().right,
            };
          }),
        ),
      );
      expect(fields.length).toBeGreaterThanOrEqual(6);
      for (const f of fields) {
        expect(f.width, f.id).toBeGreaterThanOrEqual(80);
        expect(f.right, f.id).toBeLessThanOrEqual(f.edge + 1);
      }
    });

    it("shows a select in the page's font and colours, as its inputs", async () => {
      await page().goto(`${app.url}?settings=1&section=appearance`);
      await page().locator("select").first().waitFor();
      const look = (sel: string) =>
        page()
          .locator(sel)
          .first()
          .evaluate((el) => {
            const s = getComputedStyle(el);
            return { font: s.fontFamily, size: s.fontSize, background: s.backgroundColor, color: s.color };
          });
      const body = await page()
        .locator("body")
        .evaluate((el) => getComputedStyle(el).fontFamily);
      const select = await look("select");
      expect(select.font).toBe(body);
      expect(select.size).toBe("13px");
      // The same colours as an input of the same window.
      await page().goto(`${app.url}?settings=1&section=network`);
      await page().getByTestId("network-form").waitFor();
      const input = await look("input[type='number']");
      expect(select.background).toBe(input.background);
      expect(select.color).toBe(input.color);
    });
  });
});
