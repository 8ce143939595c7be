// The list's columns and the hex view at 1400 x 900, with more rows than the list shows, so its
// scrollbar takes its share of the width: the columns fit beside the pane at its default width,
// Path takes the room the pane leaves when it folds away, the longest usual texts of the fixed
// columns are read whole, and a hex row fits the pane.
import { createServer, type Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, listen_local, poll, running_proxy_port, start_app, until, type App } from "../harness";

const kBinary = Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 37) & 0xff));
const kDoc = JSON.stringify({
  items: Array.from({ length: 12 }, (_, i) => ({ id: i, name: `item ${i}`, tags: ["a", "b"] })),
});
const kLongPath = "/headers?fruit=apple&colour=green";
// Headers enough that the pane scrolls beside the body, its scrollbar taking its width.
const kHeaders = Object.fromEntries(
  Array.from({ length: 16 }, (_, i) => [`x-trace-${i}`, `span-${i}-${"0".repeat(12)}`]),
);

async function start_columns_origin(): Promise<{ url: string; close(): Promise<void> }> {
  const server: Server = createServer((req, res) => {
    if (req.url === "/blob.bin") {
      res.writeHead(200, { "content-type": "application/octet-stream", ...kHeaders });
      res.end(kBinary);
    } else if (req.url === "/doc.json") {
      res.writeHead(200, { "content-type": "application/json", ...kHeaders });
      res.end(kDoc);
    } else {
      res.writeHead(200, { "content-type": "text/plain" });
      res.end(`row ${req.url}`);
    }
  });
  const port = await listen_local(server);
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise<void>((r) => server.close(() => r())) };
}

interface Fit {
  scrolls: boolean;
  scroll_width: number;
  client_width: number;
  // Headers whose text is cut or that reach past the list's visible width.
  cut_headers: string[];
  // Each header's drawn width, and how far the last one's end is from the list's visible end.
  widths: Record<string, number>;
  slack: number;
}

const fit = (app: App) =>
  app.page.getByTestId("traffic-list").evaluate((list): Fit => {
    const end = list.getBoundingClientRect().left + list.clientLeft + list.clientWidth;
    const heads = [...list.querySelectorAll<HTMLElement>('[role="columnheader"]')];
    const name = (h: HTMLElement) => h.textContent!.replace(/[▲▼]/g, "").trim();
    const last = heads[heads.length - 1]!.getBoundingClientRect();
    return {
      scrolls: list.scrollHeight > list.clientHeight,
      scroll_width: list.scrollWidth,
      client_width: list.clientWidth,
      cut_headers: heads
        .filter((h) => {
          // An ellipsis is painted over text laid out whole: the text's own width tells a cut.
          const b = h.querySelector("button")!;
          const text = document.createRange();
          text.selectNodeContents(b);
          const room =
            b.clientWidth - parseFloat(getComputedStyle(b).paddingLeft) - parseFloat(getComputedStyle(b).paddingRight);
          return text.getBoundingClientRect().width > room + 0.05 || h.getBoundingClientRect().right > end + 0.5;
        })
        .map(name),
      widths: Object.fromEntries(heads.map((h) => [name(h), h.getBoundingClientRect().width])),
      slack: end - last.right,
    };
  });

// The row showing `text`, the list scrolled to the end that has it: the tunnel is the oldest row,
// the others are among the newest.
async function reveal(app: App, text: string) {
  await app.page
    .getByTestId("traffic-list")
    .evaluate((list, top) => (list.scrollTop = top ? 0 : list.scrollHeight), text === "CONNECT");
  return app.page.getByTestId("traffic-row").filter({ hasText: text }).first();
}

// Whether a row's cell under `column` holds its text whole.
const cell_whole = async (app: App, text: string, column: string) =>
  (await reveal(app, text))
    .locator(`.c-${column}`)
    .evaluate((c) => ({ text: c.textContent, whole: c.scrollWidth <= c.clientWidth }));

describe("the list's columns and the hex view with a list that scrolls", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_columns_origin>>;
  const page = () => app.page;

  beforeAll(async () => {
    [app, origin] = await Promise.all([
      start_app({ viewport: { width: 1400, height: 900 }, scrollbars: true }),
      start_columns_origin(),
    ]);
    const port = await running_proxy_port(page());
    // -p: a CONNECT tunnel, with plain HTTP inside it.
    expect((await curl_through(port, `${origin.url}/tunnel`, "-p")).code).toBe(0);
    const urls = [
      ...Array.from({ length: 50 }, (_, i) => `${origin.url}/filler/${i}`),
      `${origin.url}/blob.bin`,
      `${origin.url}/doc.json`,
      `${origin.url}${kLongPath}`,
    ];
    const sent = await curl_through(port, urls.shift()!, ...urls);
    expect(sent.code, sent.stderr).toBe(0);
    await until("every exchange is listed", async () =>
      (await page().getByTestId("traffic-list").getAttribute("aria-rowcount")) === "55" ? true : undefined,
    );
  }, 60_000);
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("fits every column beside the pane at its default width, every header whole, nothing to scroll sideways", async () => {
    await (await reveal(app, kLongPath)).click();
    await page().getByTestId("inspector").waitFor();
    expect(
      await page()
        .getByTestId("detail-pane")
        .evaluate((el) => Math.round(el.getBoundingClientRect().width)),
    ).toBe(480);
    const f = await fit(app);
    expect(f.scrolls).toBe(true);
    expect(f.scroll_width, "the list's content against its width").toBeLessThanOrEqual(f.client_width);
    expect(f.cut_headers).toEqual([]);
    expect(f.slack).toBeGreaterThanOrEqual(-0.5);
    expect(await cell_whole(app, "CONNECT", "method")).toMatchObject({ whole: true });
  });

  it("gives the room the pane leaves when it folds away back to the other columns, and the rest to Path", async () => {
    const open = await fit(app);
    await page().getByTestId("traffic-list").focus();
    await page().keyboard.press("Escape");
    await poll(() => page().getByTestId("detail-pane").isHidden()).toBe(true);
    await poll(async () => (await fit(app)).widths.Path).toBeGreaterThan(open.widths.Path! + 300);
    const closed = await fit(app);
    expect(closed.scrolls).toBe(true);
    expect(closed.scroll_width).toBeLessThanOrEqual(closed.client_width);
    // The last column ends where the list does: no room left empty beside it.
    expect(Math.abs(closed.slack)).toBeLessThanOrEqual(1);
    for (const [name, width] of Object.entries(open.widths))
      expect(closed.widths[name], name).toBeGreaterThanOrEqual(width);
    // Each at its own width, the longest usual texts whole.
    expect(closed.widths).toMatchObject({ Status: 60, Method: 84, Host: 106, Type: 96, Size: 64, Time: 100 });
    expect(await cell_whole(app, kLongPath, "path")).toEqual({ text: kLongPath, whole: true });
    for (const [text, column] of [
      ["CONNECT", "method"],
      ["/blob.bin", "type"],
      [kLongPath, "time"],
    ] as const)
      expect(await cell_whole(app, text, column), `${text}'s ${column}`).toMatchObject({ whole: true });
    expect((await cell_whole(app, "/blob.bin", "type")).text).toBe("octet-stream");
  });

  it("keeps the width the user drags Path to, scrolling sideways past the list's edge", async () => {
    const path = page().getByRole("columnheader", { name: "Path" });
    const handle = (await path.locator(".resize").boundingBox())!;
    const before = (await fit(app)).widths.Path!;
    await page().mouse.move(handle.x + 2, handle.y + 10);
    await page().mouse.down();
    await page().mouse.move(handle.x + 102, handle.y + 10, { steps: 4 });
    await page().mouse.up();
    await poll(async () => Math.round((await fit(app)).widths.Path!)).toBe(Math.round(before + 100));
    const f = await fit(app);
    expect(f.scroll_width).toBeGreaterThan(f.client_width);
    // Back to the defaults: Path fills the room again.
    await page().getByTestId("traffic-head").click({ button: "right" });
    await page().getByTestId("column-reset").click();
    await poll(async () => Math.round((await fit(app)).widths.Path!)).toBe(Math.round(before));
  });

  // The view's content against its width: a row's last ASCII character in sight without scrolling.
  const hex_fit = () =>
    page()
      .getByTestId("body-response")
      .getByTestId("hex-view")
      .evaluate((el) => {
        const ascii = el.querySelector(".hex-ascii")!.getBoundingClientRect();
        return {
          scroll_width: el.scrollWidth,
          client_width: el.clientWidth,
          ascii_in_sight: ascii.right <= el.getBoundingClientRect().left + el.clientLeft + el.clientWidth + 0.5,
          font: parseFloat(getComputedStyle(el.querySelector(".line-row")!).fontSize),
        };
      });

  it.each([
    ["a 300-byte binary", "/blob.bin"],
    ["a JSON body shown as hex", "/doc.json"],
  ])("fits the hex rows of %s in the pane at its default width and wider", async (_, path) => {
    await (await reveal(app, path)).click();
    await page().getByTestId("insp-tab-response").click();
    const picker = page().getByTestId("body-view-response");
    await picker.waitFor();
    if ((await picker.inputValue()) !== "hex") await picker.selectOption("hex");
    await page().getByTestId("body-response").getByTestId("hex-view").locator(".line-row").first().waitFor();
    expect(
      await page()
        .getByTestId("detail-pane")
        .evaluate((el) => Math.round(el.getBoundingClientRect().width)),
    ).toBe(480);
    // The inspector's panel scrolls beside the body, its scrollbar taking its width.
    const panel = page().getByTestId("insp-panel");
    expect(
      await panel.evaluate(
        (el: HTMLElement) => el.scrollHeight > el.clientHeight && el.offsetWidth > el.clientWidth + 2,
      ),
    ).toBe(true);
    const narrow = await hex_fit();
    expect(narrow.scroll_width).toBeLessThanOrEqual(narrow.client_width);
    expect(narrow.ascii_in_sight).toBe(true);
    expect(narrow.font).toBeGreaterThanOrEqual(9.5);

    // Wider by the splitter's keys, the rows' font grows and the rows still fit.
    const splitter = page().getByTestId("pane-splitter");
    await splitter.focus();
    for (let i = 0; i < 12; i++) await page().keyboard.press("ArrowLeft");
    await poll(async () => (await hex_fit()).font).toBeGreaterThan(narrow.font);
    const wide = await hex_fit();
    expect(wide.scroll_width).toBeLessThanOrEqual(wide.client_width);
    await splitter.focus();
    await page().keyboard.press("Home");
    await poll(async () => (await hex_fit()).font).toBe(narrow.font);
  });
});
