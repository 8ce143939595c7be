import { createRequire } from "node:module";
import { connect, type Socket } from "node:net";
import { createServer, type IncomingMessage, type Server } from "node:http";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { gunzipSync, gzipSync } from "node:zlib";
import { writeFileSync } from "node:fs";
import { WebSocketServer } from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, kDeadlineMs, listen_local, poll, running_proxy_port, start_app, type App } from "../harness";

const har_validator = createRequire(import.meta.url)("har-validator") as { har(data: unknown): Promise<unknown> };

interface Seen {
  method: string;
  url: string;
  headers: IncomingMessage["headers"];
  body: Buffer;
}

// An origin that keeps what it received, answers JSON naming the path, and speaks WebSocket on /chat
// (the real `ws` server, echoing each message).
async function start_recording_origin() {
  const seen: Seen[] = [];
  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      seen.push({ method: req.method!, url: req.url!, headers: req.headers, body: Buffer.concat(chunks) });
      const variant = String(req.headers["x-variant"] ?? "none");
      res.writeHead(200, { "content-type": "application/json", "x-variant": variant });
      res.end(JSON.stringify({ path: req.url, variant }));
    });
  });
  const wss = new WebSocketServer({ server, path: "/chat" });
  wss.on("connection", (ws) => ws.on("message", (m) => ws.send(`echo: ${String(m)}`)));
  const port = await listen_local(server);
  return {
    url: `http://127.0.0.1:${port}`,
    seen,
    close: () =>
      new Promise<void>((r) => {
        for (const c of wss.clients) c.terminate();
        wss.close();
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

// A WebSocket client through the proxy, frames written by hand: the upgrade goes to the proxy in
// absolute form as a browser's would, client frames are masked, server frames are read unmasked.
async function websocket_through(proxy_port: number, url: string) {
  const socket: Socket = connect(proxy_port, "127.0.0.1");
  await new Promise<void>((r, j) => socket.once("connect", r).once("error", j));
  const host = new URL(url).host;
  socket.write(
    `GET ${url} HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${randomBytes(16).toString("base64")}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );
  let buffer = Buffer.alloc(0);
  const messages: string[] = [];
  let upgraded = false;
  const waiters: (() => void)[] = [];
  socket.on("data", (d: Buffer) => {
    buffer = Buffer.concat([buffer, d]);
    if (!upgraded) {
      const end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      const head = buffer.subarray(0, end).toString();
      if (!head.startsWith("HTTP/1.1 101")) throw new Error(`no upgrade: ${head}`);
      upgraded = true;
      buffer = buffer.subarray(end + 4);
    }
    while (buffer.length >= 2) {
      const len = buffer[1]! & 0x7f;
      if (len > 125) throw new Error("this client reads short frames only");
      if (buffer.length < 2 + len) break;
      messages.push(buffer.subarray(2, 2 + len).toString());
      buffer = buffer.subarray(2 + len);
    }
    waiters.splice(0).forEach((w) => w());
  });
  const until = (cond: () => boolean) =>
    new Promise<void>((r, j) => {
      const timer = setTimeout(() => j(new Error(`timed out; got ${JSON.stringify(messages)}`)), kDeadlineMs);
      const check = () => (cond() ? (clearTimeout(timer), r()) : waiters.push(check));
      check();
    });
  await until(() => upgraded);
  return {
    messages,
    async say(text: string) {
      const payload = Buffer.from(text);
      const mask = randomBytes(4);
      const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]!));
      const want = messages.length + 1;
      socket.write(Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, masked]));
      await until(() => messages.length >= want);
    },
    close: () => socket.destroy(),
  };
}

// WebSocket frames, replay with edits, comparison and HAR export, on the real engine as a user drives them.
describe("frames, replay, comparison and HAR export", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_recording_origin>>;
  let port = 0;
  const rows = () => app.page.getByTestId("traffic-row");
  const row_of = (text: string) => rows().filter({ hasText: text });

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_recording_origin()]);
    port = await running_proxy_port(app.page);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("shows a WebSocket conversation's frames as they pass", async () => {
    const ws = await websocket_through(port, `${origin.url}/chat`);
    try {
      await ws.say("hello one");
      await row_of("/chat").first().click();
      await app.page.getByRole("tab", { name: "Frames" }).click();
      await poll(() => app.page.getByTestId("frame-count").textContent()).toBe("2 frames");
      // While the tab is open, new frames arrive live.
      await ws.say("hello two");
      await poll(() => app.page.getByTestId("frame-count").textContent()).toBe("4 frames");
      const frames = app.page.getByTestId("frame-row");
      await poll(() => frames.allTextContents()).toEqual([
        expect.stringMatching(/^↑Sent\s*text.*hello one$/),
        expect.stringMatching(/^↓Received\s*text.*echo: hello one$/),
        expect.stringMatching(/hello two$/),
        expect.stringMatching(/echo: hello two$/),
      ]);
      await frames.nth(3).click();
      expect(await app.page.getByTestId("frame-payload").locator("pre").textContent()).toBe("echo: hello two");
      await app.page.getByRole("radio", { name: "Hex" }).click();
      expect(await app.page.getByTestId("frame-payload").locator("pre").textContent()).toContain("65 63 68 6f 3a");
    } finally {
      ws.close();
    }
  });

  it("sends an edited request again, gzip body included, and selects its answer", async () => {
    const file = join(app.home, "body.gz");
    writeFileSync(file, gzipSync(JSON.stringify({ n: 1 })));
    const sent = await curl_through(
      port,
      `${origin.url}/replay/original`,
      "-H",
      "X-Test: first",
      "-H",
      "Content-Type: application/json",
      "-H",
      "Content-Encoding: gzip",
      "--data-binary",
      `@${file}`,
    );
    expect(sent, app.log()).toMatchObject({ code: 0 });
    await row_of("/replay/original").first().click();
    await app.page.getByRole("tab", { name: "Replay" }).click();
    const replay = app.page.getByTestId("replay");
    // The coded body is shown decoded.
    await poll(() => replay.getByTestId("replay-body").inputValue()).toBe('{"n":1}');
    await replay.getByTestId("replay-url").fill(`${origin.url}/replay/edited`);
    const x_test = replay.locator('[data-testid="replay-header"][data-name="x-test"]');
    await x_test.getByRole("textbox", { name: "Value" }).fill("second");
    await replay.getByTestId("replay-body").fill('{"n":2,"edited":true}');
    const before = origin.seen.length;
    await replay.getByTestId("replay-body").press("Control+Enter");
    await poll(() => app.page.getByTestId("replay-outcome").textContent()).toMatch(/^Answered 200/);
    const got = origin.seen.slice(before);
    expect(got).toHaveLength(1);
    expect(got[0]).toMatchObject({ method: "POST", url: "/replay/edited" });
    expect(got[0]!.headers["x-test"]).toBe("second");
    expect(got[0]!.headers["content-encoding"]).toBe("gzip");
    expect(gunzipSync(got[0]!.body).toString()).toBe('{"n":2,"edited":true}');
    // The answer is a new exchange in the list, and it is the one selected.
    const edited = row_of("/replay/edited");
    await poll(() => edited.count()).toBe(1);
    await poll(() => edited.getAttribute("aria-selected")).toBe("true");
    await poll(() => app.page.getByTestId("detail-pane").locator(".url").textContent()).toContain("/replay/edited");
  });

  it("compares two exchanges with the changed header marked, in the diff window", async () => {
    for (const v of ["alpha", "beta"]) {
      expect(await curl_through(port, `${origin.url}/compare/${v}`, "-H", `X-Variant: ${v}`), app.log()).toMatchObject({
        code: 0,
      });
    }
    await poll(() => row_of("/compare/").count()).toBe(2);
    await row_of("/compare/alpha").click();
    await row_of("/compare/beta").click({ modifiers: ["Shift"] });
    await app.page.keyboard.press("Control+Shift+D");
    await poll(() => app.page.getByTestId("compare").textContent()).toBe("Compare2");

    const tool = await app.context.newPage();
    try {
      await tool.goto(`${app.url}?tool=diff&toolWindowId=1`);
      await poll(() => tool.getByTestId("diff-entry").count()).toBe(2);
      const req = tool.getByRole("region", { name: "Request headers" });
      const variant = req.getByTestId("diff-header-row").filter({ hasText: /x-variant/i });
      await poll(() => variant.getAttribute("data-mark")).toBe("changed");
      expect(await variant.locator("td").allTextContents()).toEqual(["alpha", "beta"]);
      expect(await req.getByTestId("diff-header-row").filter({ hasText: /^host/i }).getAttribute("data-mark")).toBe(
        "same",
      );
      const res = tool.getByRole("region", { name: "Response body" });
      expect(await res.locator('[data-mark="changed"]').count()).toBeGreaterThan(0);
      // Swapping in the tool window reaches the main window's pool through the engine's event.
      await tool.getByRole("button", { name: "Swap sides" }).click();
      await poll(() => variant.locator("td").allTextContents()).toEqual(["beta", "alpha"]);
    } finally {
      await tool.close();
    }
  });

  it("exports what the list shows as a HAR file that validates", async () => {
    const path = join(app.home, "export.har");
    // The test stands in for the user picking a path in the shell's save dialog.
    await app.page.route("**/__corvane/invoke", async (route) => {
      const message = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string };
      if (message.cmd === "plugin:dialog|save")
        await route.fulfill({ body: JSON.stringify({ ok: true, value: path }) });
      else await route.continue();
    });
    await app.page.keyboard.press("Escape");
    const listed = await rows().count();
    await app.page.getByTestId("export-har").click();
    await poll(() => app.page.getByTestId("replay-notice").textContent()).toContain(path);
    const har = JSON.parse(readFileSync(path, "utf8")) as { log: { entries: { request: { url: string } }[] } };
    await expect(har_validator.har(har)).resolves.toBeTruthy();
    expect(har.log.entries.length).toBe(listed);
    expect(har.log.entries.map((e) => e.request.url)).toContain(`${origin.url}/replay/edited`);
  });
});
