// The main window at the sizes users keep it: every column of the list in sight beside the
// exchange pane, the pane's width and the list's columns as the user left them, and the list
// keeping rows to work with under the first-start steps, a toast and the areas below it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type App, curl_through, invoke, poll, running_proxy_port, start_app, start_origin } from "../harness";

// The headers whose text lies wholly inside the list's visible width, without scrolling it.
async function headers_in_sight(app: App): Promise<string[]> {
  return app.page.getByTestId("traffic-list").evaluate((list) => {
    const box = list.getBoundingClientRect();
    const right = box.left + list.clientWidth;
    return [...list.querySelectorAll<HTMLElement>('[role="columnheader"]')]
      .filter((h) => {
        const r = h.querySelector("button")!.getBoundingClientRect();
        return list.scrollLeft === 0 && r.left >= box.left && r.right <= right + 0.5;
      })
      .map((h) => h.textContent!.replace(/[▲▼]/g, "").trim());
  });
}

// Rows drawn whole between the list's header and its bottom edge.
async function rows_in_sight(app: App): Promise<number> {
  return app.page.getByTestId("traffic-list").evaluate((list) => {
    const head = list.querySelector(".traffic-head")!.getBoundingClientRect();
    const bottom = list.getBoundingClientRect().top + list.clientHeight;
    return [...list.querySelectorAll(".trow")].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= head.bottom - 0.5 && b.bottom <= bottom + 0.5;
    }).length;
  });
}

const kHeaders = ["Status", "Method", "Host", "Path", "Type", "Size", "Duration", "Client", "Time"];

describe("the main window's layout", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  const page = () => app.page;
  const pane_width = () =>
    page()
      .getByTestId("detail-pane")
      .evaluate((el) => Math.round(el.getBoundingClientRect().width));

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app({ viewport: { width: 1400, height: 900 } }), start_origin()]);
    const port = await running_proxy_port(page());
    for (let i = 0; i < 14; i++) expect((await curl_through(port, `${origin.url}/layout/${i}`)).code).toBe(0);
    await page().getByTestId("traffic-row").nth(13).waitFor();
  }, 60_000);
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("shows all nine headers at 1400 x 900 with the pane open at its width, which folds away when empty", async () => {
    // Nothing selected: the pane gives the list its room.
    expect(await page().getByTestId("detail-pane").isHidden()).toBe(true);
    expect(await page().getByTestId("pane-splitter").count()).toBe(0);
    await page().getByTestId("traffic-row").first().click();
    await page().getByTestId("inspector").waitFor();
    expect(await pane_width()).toBeGreaterThanOrEqual(440);
    expect(await headers_in_sight(app)).toEqual(kHeaders);
  });

  it("keeps the width the splitter gives the pane, and the columns the header's menu leaves, across a reload", async () => {
    const splitter = page().getByTestId("pane-splitter");
    const box = (await splitter.boundingBox())!;
    const before = await pane_width();
    await page().mouse.move(box.x + 2, box.y + 200);
    await page().mouse.down();
    await page().mouse.move(box.x - 118, box.y + 200, { steps: 4 });
    await page().mouse.up();
    await poll(pane_width).toBe(before + 120);
    // The keys move it too, and Home puts it back.
    await splitter.focus();
    await page().keyboard.press("ArrowRight");
    await poll(pane_width).toBe(before + 108);

    // The header's menu puts a column away; its widths stay the user's.
    await page().getByRole("columnheader", { name: "Client" }).click({ button: "right" });
    const menu = page().getByTestId("column-chooser");
    await menu.getByTestId("column-toggle-client").click();
    await poll(() => page().getByRole("columnheader").count()).toBe(8);
    expect(await menu.getByTestId("column-toggle-client").getAttribute("aria-checked")).toBe("false");
    await page().keyboard.press("Escape");
    await poll(() => menu.count()).toBe(0);
    const host = page().getByRole("columnheader", { name: "Host" });
    const handle = (await host.locator(".resize").boundingBox())!;
    const host_width = async () => Math.round((await host.boundingBox())!.width);
    const w0 = await host_width();
    // The half of the handle inside its header takes the pointer.
    await page().mouse.move(handle.x + 2, handle.y + 10);
    await page().mouse.down();
    await page().mouse.move(handle.x + 42, handle.y + 10, { steps: 4 });
    await page().mouse.up();
    await poll(host_width).toBe(w0 + 40);

    await page().reload();
    await page().getByTestId("traffic-row").first().click();
    await poll(pane_width).toBe(before + 108);
    expect(await page().getByRole("columnheader").count()).toBe(8);
    expect(await host_width()).toBe(w0 + 40);

    // Back as it was: every column, the default widths, the pane's own width.
    await page().getByTestId("traffic-head").click({ button: "right" });
    await page().getByTestId("column-toggle-client").click();
    await page().getByTestId("column-reset").click();
    await page().getByTestId("pane-splitter").focus();
    await page().keyboard.press("Home");
    await poll(pane_width).toBe(before);
    expect(await headers_in_sight(app)).toEqual(kHeaders);
  });
});

describe("the toolbar at 1400 px", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  const page = () => app.page;

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app({ viewport: { width: 1400, height: 900 } }), start_origin()]);
    const port = await running_proxy_port(page());
    expect((await curl_through(port, `${origin.url}/toolbar`)).code).toBe(0);
    await page().getByTestId("traffic-row").first().waitFor();
  }, 60_000);
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  // The toolbar's controls, where they are drawn and how far the window's buttons leave them.
  const controls = () =>
    page()
      .locator(".toolbar")
      .evaluate((bar) => {
        const room = parseFloat(getComputedStyle(bar).paddingInlineEnd);
        const items = [...bar.querySelectorAll<HTMLElement>("button, .proxy-state")]
          .filter((el) => el.offsetParent !== null && !el.closest(".menu-popup"))
          .map((el) => {
            const r = el.getBoundingClientRect();
            return {
              id: el.dataset.testid ?? el.textContent ?? "",
              middle: (r.top + r.bottom) / 2,
              right: r.right,
              height: r.height,
            };
          });
        return { height: bar.getBoundingClientRect().height, end: bar.getBoundingClientRect().right - room, items };
      });

  // With the desktop shell, whose window buttons float over the toolbar's end, and in a browser.
  it.each([
    ["en", false],
    ["fr", false],
    ["en", true],
    ["fr", true],
  ] as const)("is one row in %s (window buttons: %s), a marker and a selection live", async (language, buttons) => {
    if (buttons)
      await page().addInitScript(() => Object.assign(window, { webkit: { messageHandlers: { corvane: {} } } }));
    await invoke(page(), "set_app_language", { language });
    await page().reload();
    await page().getByTestId("traffic-row").first().click();
    if ((await page().getByTestId("markers-menu").count()) === 0) await page().getByTestId("add-marker").click();
    await page().getByTestId("markers-menu").waitFor();
    expect(await page().evaluate(() => document.documentElement.dataset.windowButtons ?? null)).toBe(
      buttons ? "end" : null,
    );
    const { height, end, items } = await controls();
    expect(items.map((i) => i.id)).toEqual(
      expect.arrayContaining([
        "proxy-toggle",
        "record",
        "ws-menu",
        "sc-menu",
        "add-marker",
        "markers-menu",
        "remove-selected",
        "clear",
        "compare",
        "export-har",
        "tools-menu",
      ]),
    );
    const tallest = Math.max(...items.map((i) => i.height));
    expect(height, "the toolbar's height").toBeLessThan(1.5 * tallest + 12);
    for (const i of items) {
      expect(Math.abs(i.middle - items[0]!.middle), `${i.id} is on another row`).toBeLessThanOrEqual(2);
      expect(i.right, `${i.id} under the window's buttons`).toBeLessThanOrEqual(end + 0.5);
    }
    // The icons' names are still the buttons' names.
    expect(await page().getByTestId("clear").getAttribute("title")).toContain(language === "fr" ? "Effacer" : "Clear");
    expect(
      await page()
        .getByRole("button", { name: language === "fr" ? "Supprimer" : "Remove", exact: true })
        .count(),
    ).toBe(1);
  });

  it("stays one row while a session records, in French beside the window buttons", async () => {
    await page().addInitScript(() => Object.assign(window, { webkit: { messageHandlers: { corvane: {} } } }));
    await invoke(page(), "set_app_language", { language: "fr" });
    await page().reload();
    await page().getByTestId("record").click();
    await page().getByTestId("session-name").fill("Parcours de paiement du panier");
    await page().getByTestId("session-create").click();
    await poll(() => page().getByTestId("recording").textContent()).toBe(
      "Enregistrement dans Parcours de paiement du panier",
    );
    const stop = page().getByTestId("record-stop");
    expect(await stop.getAttribute("aria-label")).toBe("Arrêter l’enregistrement dans Parcours de paiement du panier");
    await page().getByTestId("sessions-close").click();
    const { height, end, items } = await controls();
    expect(height, "the toolbar's height").toBeLessThan(1.5 * Math.max(...items.map((i) => i.height)) + 12);
    for (const i of items) expect(i.right, `${i.id} under the window's buttons`).toBeLessThanOrEqual(end + 0.5);
    await stop.click();
    await poll(() => page().getByTestId("recording").textContent()).toBe("Pas d’enregistrement");
  });

  it.each(["?tool=mapLocal&toolWindowId=mapLocal", "?settings=1&section=network"])(
    "gives the window buttons a strip of their own above %s",
    async (query) => {
      await page().addInitScript(() => Object.assign(window, { webkit: { messageHandlers: { corvane: {} } } }));
      await page().goto(app.url + query);
      await page().locator("#root > *").first().waitFor();
      const strip = await page().evaluate(() =>
        parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--window-buttons-strip")),
      );
      expect(strip).toBeGreaterThanOrEqual(28);
      const top = await page()
        .locator("#root > *")
        .first()
        .evaluate((el) => el.getBoundingClientRect().top);
      expect(top).toBeGreaterThanOrEqual(strip);
    },
  );
});

describe("the keys' help", () => {
  let app: App;
  beforeAll(async () => {
    app = await start_app();
    await app.page.getByTestId("traffic-list").waitFor();
  }, 60_000);
  afterAll(async () => {
    await app?.close();
  });

  it("opens on ? and F1 with the keys the window answers to, and closes on Escape", async () => {
    const help = app.page.getByTestId("key-help");
    await app.page.getByTestId("traffic-list").focus();
    await app.page.keyboard.press("Shift+?");
    await help.waitFor();
    const row = help.locator(".key-help-row").filter({ hasText: "Clear the traffic" });
    expect(await row.locator("kbd").allTextContents()).toEqual(["Ctrl+Shift+K"]);
    expect(await help.locator(".key-help-row").count()).toBeGreaterThanOrEqual(20);
    // The window's own keys wait while the help is open.
    await app.page.keyboard.press("Control+Shift+S");
    expect(await app.page.getByTestId("sessions-panel").count()).toBe(0);
    await app.page.keyboard.press("Escape");
    await poll(() => help.count()).toBe(0);
    // Typed into the filter, ? is a character; F1 still opens the help.
    await app.page.getByTestId("filter-input").focus();
    await app.page.keyboard.type("a?");
    expect(await app.page.getByTestId("filter-input").inputValue()).toBe("a?");
    expect(await help.count()).toBe(0);
    await app.page.keyboard.press("F1");
    await help.waitFor();
    await app.page.getByTestId("key-help-close").click();
    await poll(() => help.count()).toBe(0);
  });
});

describe("the list under the first-start steps, a toast and the areas", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  const page = () => app.page;

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app({ viewport: { width: 1400, height: 757 } }), start_origin()]);
    const port = await running_proxy_port(page());
    for (let i = 0; i < 20; i++) expect((await curl_through(port, `${origin.url}/rows/${i}`)).code).toBe(0);
    await page().getByTestId("traffic-row").nth(11).waitFor();
  }, 60_000);
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("keeps eight rows and the sidebar's clients in sight with any area open", async () => {
    // A fresh HOME has not trusted the certificate: the steps show, on one line.
    const steps = page().getByTestId("first-start");
    await steps.waitFor();
    const line = await page()
      .getByTestId("first-start-dismiss")
      .evaluate((el) => el.getBoundingClientRect().height);
    expect(await steps.evaluate((el) => el.getBoundingClientRect().height)).toBeLessThan(2 * line);
    // A refusal's toast stays until closed.
    await page()
      .locator("body")
      .click({ position: { x: 700, y: 5 } });
    await page().keyboard.press("Control+S");
    await page().getByTestId("toolbar-session-notice").waitFor();

    const clients_in_sight = () =>
      page().evaluate(() => {
        const bar = document.querySelector(".sidebar")!.getBoundingClientRect();
        const entry = document.querySelector('[data-testid="clients"] [role="option"]');
        const r = entry?.getBoundingClientRect();
        return !!r && r.top >= bar.top && r.bottom <= bar.bottom;
      });
    for (const open of [["sessions-open"], ["rules-open"], ["sessions-open", "rules-open"]]) {
      for (const id of open) await page().getByTestId(id).click();
      await page()
        .getByTestId(open.includes("rules-open") ? "rules-panel" : "sessions-panel")
        .waitFor();
      await poll(() => rows_in_sight(app)).toBeGreaterThanOrEqual(8);
      expect(await clients_in_sight(), open.join("+")).toBe(true);
      if (open.includes("rules-open")) await page().getByTestId("rules-close").click();
      if (open.includes("sessions-open")) await page().getByTestId("sessions-close").click();
    }
  });

  it("gives the areas the height their splitter sets, never the list's eight rows", async () => {
    await page().getByTestId("sessions-open").click();
    const panel = page().getByTestId("sessions-panel");
    await panel.waitFor();
    const height = () => panel.evaluate((el) => Math.round(el.getBoundingClientRect().height));
    const h0 = await height();
    const bar = (await page().getByTestId("areas-splitter").boundingBox())!;
    await page().mouse.move(bar.x + 300, bar.y + 2);
    await page().mouse.down();
    await page().mouse.move(bar.x + 300, bar.y + 62, { steps: 4 });
    await page().mouse.up();
    await poll(height).toBe(h0 - 60);
    // Dragged far up, the areas stop where the list keeps its rows.
    await page().mouse.move(bar.x + 300, bar.y + 62);
    await page().mouse.down();
    await page().mouse.move(bar.x + 300, 5, { steps: 6 });
    await page().mouse.up();
    await poll(() => rows_in_sight(app)).toBeGreaterThanOrEqual(8);
    await page().getByTestId("sessions-close").click();
  });

  it("puts the first-start steps away for good", async () => {
    await page().getByTestId("first-start-dismiss").click();
    await poll(() => page().getByTestId("first-start").count()).toBe(0);
    await page().reload();
    await page().getByTestId("traffic-row").first().waitFor();
    expect(await page().getByTestId("first-start").count()).toBe(0);
  });
});
