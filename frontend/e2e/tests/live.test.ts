import { createServer, type IncomingMessage, type Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, running_proxy_port, start_app, type App } from "../harness";

// An origin that keeps the headers of what it received and answers 200 with the path.
async function start_recording_origin() {
  const seen: { url: string; headers: IncomingMessage["headers"] }[] = [];
  const server: Server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      seen.push({ url: req.url!, headers: req.headers });
      res.writeHead(200, { "content-type": "text/plain" });
      res.end(`hello from ${req.url}`);
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("the origin has no port");
  return {
    url: `http://127.0.0.1:${address.port}`,
    seen,
    close: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

function breakpoint(id: string, urlPattern: string, phase: "request" | "response") {
  return {
    id,
    name: id,
    urlPattern,
    enabled: true,
    breakRequest: phase === "request",
    breakResponse: phase === "response",
  };
}

describe("breakpoints' live editor", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_recording_origin>>;
  let port: number;

  beforeAll(async () => {
    origin = await start_recording_origin();
    app = await start_app();
    port = await running_proxy_port(app.page);
    await invoke(app.page, "set_breakpoints_enabled", { enabled: true });
  });
  afterAll(async () => {
    await app?.close();
    await origin?.close();
  });

  it("stops a request, and the origin receives the header edited before continuing", async () => {
    await invoke(app.page, "add_breakpoint", { rule: breakpoint("bp-request", `${origin.url}/edit-me*`, "request") });
    const sent = curl_through(port, `${origin.url}/edit-me`, "-H", "X-Flavour: plain");
    const editor = app.page.getByTestId("breakpoint-editor");
    await editor.waitFor({ timeout: 10_000 });
    expect(await editor.getAttribute("data-phase")).toBe("request");
    const names = await editor.getByLabel("Name", { exact: true }).evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value));
    const at = names.findIndex((n) => n.toLowerCase() === "x-flavour");
    expect(at, names.join(", ")).toBeGreaterThanOrEqual(0);
    await editor.getByLabel("Value", { exact: true }).nth(at).fill("edited");
    await editor.getByTestId("breakpoint-continue").click();
    const result = await sent;
    expect(result.code, result.stderr).toBe(0);
    expect(result.body).toBe("hello from /edit-me");
    expect(origin.seen.at(-1)!.headers["x-flavour"]).toBe("edited");
    // Our own continue closes the editor without a notice.
    await app.page.getByTestId("live-editor").waitFor({ state: "detached" });
    await invoke(app.page, "remove_breakpoint", { id: "bp-request" });
  });

  it("stops a response, and curl receives the status edited before continuing", async () => {
    await invoke(app.page, "add_breakpoint", { rule: breakpoint("bp-response", `${origin.url}/status*`, "response") });
    const sent = curl_through(port, `${origin.url}/status`, "-o", "/dev/null", "-w", "%{http_code}");
    const editor = app.page.getByTestId("breakpoint-editor");
    await editor.waitFor({ timeout: 10_000 });
    expect(await editor.getAttribute("data-phase")).toBe("response");
    const status = editor.getByTestId("breakpoint-status");
    expect(await status.inputValue()).toBe("200");
    await status.fill("20");
    // A status out of range cannot be sent.
    expect(await editor.getByTestId("breakpoint-continue").isDisabled()).toBe(true);
    await status.fill("418");
    await editor.getByTestId("breakpoint-continue").press("Control+Enter");
    const result = await sent;
    expect(result.code, result.stderr).toBe(0);
    expect(result.body).toBe("418");
    await invoke(app.page, "remove_breakpoint", { id: "bp-response" });
  });

  it("queues several hits visibly, and a hit handled in another window closes here with a notice", async () => {
    await invoke(app.page, "add_breakpoint", { rule: breakpoint("bp-queue", `${origin.url}/queued*`, "request") });
    const tool = await app.context.newPage();
    await tool.goto(app.url + "?tool=breakpoints&toolWindowId=bp");
    await tool.getByTestId("breakpoints-panel").waitFor();
    await tool.getByTestId("breakpoint-rule").filter({ hasText: "bp-queue" }).waitFor();
    const first = curl_through(port, `${origin.url}/queued-1`);
    await count_is(app, "breakpoint-queue-item", 1);
    const second = curl_through(port, `${origin.url}/queued-2`);
    await count_is(app, "breakpoint-queue-item", 2);
    await expect_text(app, "breakpoint-queue", "(2)");
    // The first to arrive is open; picking the second opens it.
    expect(await app.page.getByTestId("breakpoint-url").inputValue()).toBe(`${origin.url}/queued-1`);
    await app.page.getByTestId("breakpoint-queue-item").nth(1).click();
    expect(await app.page.getByTestId("breakpoint-url").inputValue()).toBe(`${origin.url}/queued-2`);

    // The tool window cancels the second; the main window closes its editor with a notice.
    await tool.getByTestId("breakpoint-queue-item").nth(1).click();
    await tool.getByTestId("breakpoint-cancel").click();
    const notice = app.page.getByTestId("breakpoint-notice");
    await notice.waitFor();
    expect(await notice.getAttribute("data-kind")).toBe("resolved");
    expect(await notice.textContent()).toContain("/queued-2");
    await count_is(app, "breakpoint-queue-item", 1);
    expect(await app.page.getByTestId("breakpoint-url").inputValue()).toBe(`${origin.url}/queued-1`);
    // The window that acted shows no notice of its own.
    expect(await tool.getByTestId("breakpoint-notice").count()).toBe(0);
    // A cancelled request never reaches the origin.
    const refused = await second;
    expect(refused.body).not.toContain("hello from");
    expect(origin.seen.some((r) => r.url === "/queued-2")).toBe(false);

    await app.page.getByTestId("breakpoint-continue").click();
    expect((await first).body).toBe("hello from /queued-1");
    await app.page.getByTestId("breakpoint-notice").getByRole("button").click();
    await app.page.getByTestId("live-editor").waitFor({ state: "detached" });
    await tool.close();
    await invoke(app.page, "remove_breakpoint", { id: "bp-queue" });
  });
});

async function expect_text(app: App, testid: string, text: string) {
  await app.page.waitForFunction(
    ([id, t]) => document.querySelector(`[data-testid="${id}"]`)?.textContent?.includes(t!) ?? false,
    [testid, text] as const,
  );
}

async function count_is(app: App, testid: string, n: number) {
  await app.page.waitForFunction(
    ([id, count]) => document.querySelectorAll(`[data-testid="${id}"]`).length === count,
    [testid, n] as const,
  );
}
