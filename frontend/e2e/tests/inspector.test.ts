import { createServer, type Server } from "node:http";
import { gzipSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, listen_local, poll, running_proxy_port, start_app, type App } from "../harness";

const kDoc = {
  users: [
    { name: "Ada", id: 1 },
    { name: "Lin", id: 2 },
  ],
  ok: true,
};
// The most the engine keeps of a streamed body; one byte more and it keeps no copy.
const kBigBytes = 10 * 1024 * 1024;
// A 1x1 PNG, and bytes that are no text.
const kPng = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);
const kBinary = Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 37) & 0xff));

function big_body(): Buffer {
  const line = `${"x".repeat(99)}\n`;
  return Buffer.from(line.repeat(kBigBytes / line.length + 1).slice(0, kBigBytes));
}

async function start_bodies_origin(): Promise<{ url: string; close(): Promise<void> }> {
  const big = big_body();
  const server: Server = createServer((req, res) => {
    if (req.url === "/doc.json") {
      res.writeHead(200, { "content-type": "application/json", "content-encoding": "gzip" });
      res.end(gzipSync(JSON.stringify(kDoc)));
    } else if (req.url === "/big.txt") {
      res.writeHead(200, { "content-type": "text/plain", "content-length": big.length });
      res.end(big);
    } else if (req.url === "/huge.txt") {
      res.writeHead(200, { "content-type": "text/plain", "content-length": big.length * 2 });
      res.write(big);
      res.end(big);
    } else if (req.url === "/pixel.png") {
      res.writeHead(200, { "content-type": "image/png" });
      res.end(kPng);
    } else if (req.url === "/blob.bin") {
      res.writeHead(200, { "content-type": "application/octet-stream" });
      res.end(kBinary);
    } else {
      res.writeHead(200, { "content-type": "text/plain" });
      res.end(`filler ${req.url}`);
    }
  });
  const port = await listen_local(server);
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise<void>((r) => server.close(() => r())) };
}

describe("the exchange inspector against the real engine", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_bodies_origin>>;
  let port: number;
  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_bodies_origin()]);
    port = await running_proxy_port(app.page);
    for (const p of ["/doc.json", "/pixel.png", "/blob.bin"]) {
      const sent = await curl_through(port, `${origin.url}${p}`);
      expect(sent.code, sent.stderr).toBe(0);
    }
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  const row = (path: string) => app.page.getByTestId("traffic-row").filter({ hasText: path });
  async function open_response(path: string) {
    await row(path).first().click();
    await app.page.getByTestId("insp-tab-response").click();
  }

  it("shows a gzip JSON body decoded, as coloured text and as a tree", async () => {
    await open_response("/doc.json");
    const code = app.page.getByTestId("body-response").getByTestId("code-view").first();
    await poll(() => code.textContent()).toContain('"name":"Ada"');
    expect(await code.getAttribute("data-lang")).toBe("json");
    const tree = app.page.getByTestId("json-tree");
    await poll(() => tree.locator("[data-path=\"$['users']\"]").count()).toBe(1);
    // Keys alone open a member: down to "users", right to expand it.
    await tree.focus();
    await tree.press("ArrowDown");
    await tree.press("ArrowRight");
    await poll(() => tree.locator("[data-path=\"$['users'][1]\"]").count()).toBe(1);
    await app.page.getByTestId("json-mode-format").click();
    await poll(() => app.page.getByTestId("json-stats").textContent()).toContain("Nodes9Depth4");
  });

  it("tells a tunnel it only relayed from a request it decrypted", async () => {
    // -p: curl opens a CONNECT tunnel and speaks plain HTTP inside it; the proxy decrypts nothing.
    const sent = await curl_through(port, `${origin.url}/through-tunnel`, "-p");
    expect(sent.code, sent.stderr).toBe(0);
    const tls = () =>
      app.page.getByTestId("insp-overview").locator("div").filter({ hasText: /^TLS/ }).locator("dd").textContent();
    const tunnel = app.page.getByTestId("traffic-row").filter({ hasText: "CONNECT" }).first();
    await tunnel.waitFor();
    await tunnel.click();
    await app.page.getByTestId("insp-tab-overview").click();
    await poll(tls).toBe("HTTPS tunnel, passed through without decryption");
    await row("/pixel.png").first().click();
    await poll(tls).toBe("None (plain HTTP)");
  });

  it("answers a jq query, and shows a bad one's error at its place", async () => {
    await open_response("/doc.json");
    await app.page.getByTestId("json-mode-jq").click();
    const query = app.page.getByTestId("json-query");
    await query.fill(".users[].name");
    await query.press("Enter");
    const matches = app.page.getByTestId("json-matches");
    await poll(() => app.page.getByTestId("json-tools").textContent()).toContain('"Lin"');
    expect(await matches.textContent()).toContain("2 results");

    await query.fill(".users[] | nosuchfn");
    await query.press("Enter");
    const error = app.page.getByTestId("json-error");
    await poll(() => error.getAttribute("data-kind")).toBe("invalidQuery");
    expect(await error.textContent()).toMatch(/nosuchfn/);
    expect(await app.page.getByTestId("json-fault-query").textContent()).toBe(".users[] | nosuchfn");
    // The engine stops at "nosuchfn", byte 11.
    expect(await app.page.getByTestId("json-fault-at").textContent()).toBe("n");
  });

  it("shows an image as an image and other bytes as hex", async () => {
    await open_response("/pixel.png");
    const img = app.page.getByTestId("image-view").locator("img");
    await poll(() =>
      img.evaluate((e) => (e as HTMLImageElement).complete && (e as HTMLImageElement).naturalWidth),
    ).toBe(1);
    await open_response("/blob.bin");
    const hex = app.page.getByTestId("hex-view");
    await poll(() => hex.locator(".line-row").first().textContent()).toBe(
      "0000" + "00 25 4a 6f 94 b9 de 03  28 4d 72 97 bc e1 06 2b" + ".%Jo....(Mr....+",
    );
    // At the pane's default width the ASCII column is in sight whole, without scrolling.
    const ascii_in_sight = () =>
      hex.evaluate((el) => {
        const a = el.querySelector(".hex-ascii")!.getBoundingClientRect();
        const pane = el.closest('[data-testid="detail-pane"]')!.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        return el.scrollLeft === 0 && a.right <= Math.min(box.left + el.clientWidth, pane.right) + 0.5;
      });
    expect(await ascii_in_sight()).toBe(true);
  });

  it("shows a body in the view picked for its type, kept when another type's body comes between", async () => {
    const picker = () => app.page.getByTestId("body-view-response");
    const body = () => app.page.getByTestId("body-response");
    await open_response("/doc.json");
    // An image view is offered to images only.
    expect(await picker().locator('option[value="image"]').isDisabled()).toBe(true);
    await picker().selectOption("hex");
    await poll(() => body().getByTestId("hex-view").locator(".line-row").first().textContent()).toMatch(
      /^00007b 22 .*\{"/,
    );
    await open_response("/pixel.png");
    await poll(() => body().getByTestId("image-view").count()).toBe(1);
    await open_response("/doc.json");
    await poll(() => body().getByTestId("hex-view").count()).toBe(1);
    expect(await picker().inputValue()).toBe("hex");
    await picker().selectOption("pretty");
    await poll(() => body().getByTestId("code-view").first().textContent()).toContain('{  "');
    await picker().selectOption("auto");
    await poll(() => body().getByTestId("hex-view").count()).toBe(0);
  });

  it("opens a 10 MiB body without freezing the page; the list scrolls while it loads", async () => {
    // Enough rows that the list scrolls.
    const fillers = Array.from({ length: 60 }, (_, i) => `${origin.url}/filler/${i}`);
    expect((await curl_through(port, fillers.pop()!, ...fillers)).code).toBe(0);
    const sent = await curl_through(port, `${origin.url}/big.txt`, "-o", "/dev/null");
    expect(sent.code, sent.stderr).toBe(0);
    await app.page.evaluate(() => {
      const w = window as unknown as { gaps: number[]; ticking: boolean };
      w.gaps = [];
      w.ticking = true;
      let last = performance.now();
      const tick = (now: number) => {
        w.gaps.push(now - last);
        last = now;
        if (w.ticking) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    // The newest exchange is the last row; End selects it.
    await app.page.getByTestId("traffic-list").focus();
    await poll(async () => {
      await app.page.getByTestId("traffic-list").press("End");
      return app.page.locator(".pane-title .url").textContent();
    }).toContain("/big.txt");
    await app.page.getByTestId("insp-tab-response").click();
    // The list keeps scrolling while the body is on its way.
    const scrolled = await app.page.evaluate(async () => {
      const list = document.querySelector('[data-testid="traffic-list"]') as HTMLElement;
      const seen: number[] = [];
      for (let i = 0; i < 5; i++) {
        list.scrollTop = i % 2 ? 0 : list.scrollHeight;
        await new Promise((r) => requestAnimationFrame(r));
        seen.push(list.scrollTop);
      }
      return seen;
    });
    expect(new Set(scrolled).size).toBeGreaterThan(1);
    const view = app.page.getByTestId("big-text-view");
    await poll(
      () => view.locator(".line-row").count(),
      (await app.page.getByTestId("insp-panel").textContent()) ?? "",
    ).toBeGreaterThan(5);
    const gaps = await app.page.evaluate(() => {
      const w = window as unknown as { gaps: number[]; ticking: boolean };
      w.ticking = false;
      return w.gaps;
    });
    const longest = Math.max(...gaps);
    console.log(`10 MiB body: ${gaps.length} frames, longest gap ${longest.toFixed(0)} ms`);
    // A page that worked the body on its thread all at once would stop its frames for the whole
    // load; the bound leaves room for a slow, shared machine, and the figure is printed above.
    expect(longest).toBeLessThan(3000);
    expect(await app.page.getByTestId("body-response").textContent()).toContain("10 MB");
  });

  it("says so when the proxy kept no copy of a 20 MiB body", async () => {
    expect((await curl_through(port, `${origin.url}/huge.txt`, "-o", "/dev/null")).code).toBe(0);
    await app.page.getByTestId("traffic-list").focus();
    await poll(async () => {
      await app.page.getByTestId("traffic-list").press("End");
      return app.page.locator(".pane-title .url").textContent();
    }).toContain("/huge.txt");
    await app.page.getByTestId("insp-tab-response").click();
    await poll(() => app.page.getByTestId("body-response-none").textContent()).toContain("20 MB");
  });

  // Last: it leaves the main window.
  it("runs the JSON tools in their own window, a JSONPath fault shown at its place", async () => {
    await app.page.goto(`${app.url}?tool=jsonTools&toolWindowId=t1`);
    await app.page.getByLabel("JSON document").fill(JSON.stringify(kDoc));
    await app.page.getByTestId("json-load").click();
    await poll(() => app.page.getByTestId("json-tree").locator("[data-path=\"$['ok']\"]").count()).toBe(1);
    await app.page.getByTestId("json-mode-jsonpath").click();
    const query = app.page.getByTestId("json-query");
    await query.fill("$.users[*].name");
    await query.press("Enter");
    await poll(() => app.page.getByTestId("json-matches").textContent()).toContain("$['users'][1]['name']");
    await query.fill("$.users[");
    await query.press("Enter");
    await poll(() => app.page.getByTestId("json-error").getAttribute("data-kind")).toBe("invalidQuery");
    expect(await app.page.getByTestId("json-error").textContent()).toContain("at byte 8");
  });
});
