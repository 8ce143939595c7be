// A binary body's hex rows as the exchange pane narrows from its default 480 px to its 300 px
// least, scrollbars taking their width as on a desktop with a mouse: every row stays whole, sixteen
// bytes a row while they fit at the font's 8 px floor and eight below that, and every byte is shown.
import { createServer, type Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, listen_local, poll, running_proxy_port, start_app, until, type App } from "../harness";

// Past 1 MiB, so the offsets take six digits, as a large download's do.
const kBlob = Buffer.from(Array.from({ length: 0x100000 + 4099 }, (_, i) => (i * 131 + 7) & 0xff));

describe("the hex view in a narrow exchange pane", () => {
  let app: App;
  let server: Server;
  const page = () => app.page;
  const view = () => page().getByTestId("body-response").getByTestId("hex-view");

  // What the view draws: whether each row's ASCII ends in sight, nothing to scroll sideways, the
  // font, and the bytes of the first row drawn.
  const drawn = () =>
    view().evaluate((el) => {
      const end = el.getBoundingClientRect().left + el.clientLeft + el.clientWidth;
      const rows = [...el.querySelectorAll<HTMLElement>(".line-row")];
      return {
        view_width: el.clientWidth,
        scroll_width: el.scrollWidth,
        cut_rows: rows.filter((r) => r.querySelector(".hex-ascii")!.getBoundingClientRect().right > end + 0.5).length,
        font: parseFloat(getComputedStyle(rows[0]!).fontSize),
        bytes_a_row: rows[0]!.querySelector(".hex-ascii")!.textContent!.length,
      };
    });
  // The offset and byte count of the last row drawn.
  const last_row = () =>
    view().evaluate((el) => {
      const top = (r: HTMLElement) => r.getBoundingClientRect().top;
      const bottom = [...el.querySelectorAll<HTMLElement>(".line-row")].reduce((a, b) => (top(a) > top(b) ? a : b));
      const offset = parseInt(bottom.querySelector(".hex-offset")!.textContent!, 16);
      return { offset, end: offset + bottom.querySelector(".hex-ascii")!.textContent!.length };
    });

  beforeAll(async () => {
    server = createServer((req, res) => {
      res.writeHead(200, { "content-type": "application/octet-stream" });
      res.end(req.url === "/blob.bin" ? kBlob : "other");
    });
    const [started, origin_port] = await Promise.all([
      start_app({ viewport: { width: 1400, height: 900 }, scrollbars: true }),
      listen_local(server),
    ]);
    app = started;
    const port = await running_proxy_port(page());
    expect((await curl_through(port, `http://127.0.0.1:${origin_port}/blob.bin`, "-o", "/dev/null")).code).toBe(0);
    await until("the exchange is listed", async () =>
      (await page().getByTestId("traffic-row").count()) === 1 ? true : undefined,
    );
    await page().getByTestId("traffic-row").first().click();
    await page().getByTestId("insp-tab-response").click();
    await view().locator(".line-row").first().waitFor();
  }, 60_000);
  afterAll(async () => {
    await app?.close();
    await new Promise((r) => server?.close(r));
  });

  it.each([
    [480, 16],
    [420, 16],
    [360, 8],
    [300, 8],
  ])("at a %i px pane, shows %i bytes a row, none cut, every byte there", async (pane, bytes_a_row) => {
    const pane_width = () =>
      page()
        .getByTestId("detail-pane")
        .evaluate((el) => Math.round(el.getBoundingClientRect().width));
    // Narrower by the splitter's keys, 60 px a press with Shift.
    const splitter = page().getByTestId("pane-splitter");
    await splitter.focus();
    for (let w = await pane_width(); w > pane; w -= 60) await page().keyboard.press("Shift+ArrowRight");
    await poll(pane_width).toBe(pane);
    await poll(async () => (await drawn()).bytes_a_row).toBe(bytes_a_row);
    const d = await drawn();
    expect(d.cut_rows, `rows cut in a view ${d.view_width} px wide`).toBe(0);
    expect(d.scroll_width).toBeLessThanOrEqual(d.view_width);
    expect(d.font).toBeGreaterThanOrEqual(8);
    await view().evaluate((el) => (el.scrollTop = el.scrollHeight));
    await poll(async () => (await last_row()).end).toBe(kBlob.length);
    expect((await last_row()).offset % bytes_a_row).toBe(0);
    await view().evaluate((el) => (el.scrollTop = 0));
  });
});
