import { spawn } from "node:child_process";
import { createServer, type IncomingMessage, type Server } from "node:http";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, listen_local, poll, running_proxy_port, start_app, type App } from "../harness";

// An origin that keeps the headers of what it received and answers 200 with the path.
async function start_recording_origin() {
  const seen: { url: string; headers: IncomingMessage["headers"]; body: string }[] = [];
  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      seen.push({ url: req.url!, headers: req.headers, body: Buffer.concat(chunks).toString() });
      res.writeHead(200, { "content-type": "text/plain" });
      res.end(`hello from ${req.url}`);
    });
  });
  const port = await listen_local(server);
  return {
    url: `http://127.0.0.1:${port}`,
    seen,
    close: () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

// An agent: the MCP bridge the engine names, spoken to over its standard input and output.
async function start_agent(app: App) {
  // Started once per engine; a second agent finds it running.
  await invoke(app.page, "start_mcp_server").catch(() => {});
  const info = await invoke<{ stdio: { command: string; args: string[] } }>(app.page, "get_mcp_endpoint_info");
  const child = spawn(info.stdio.command, info.stdio.args, {
    env: { ...process.env, HOME: app.home },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const waiting = new Map<number, (m: { result?: unknown; error?: unknown }) => void>();
  createInterface({ input: child.stdout! }).on("line", (line) => {
    const m = JSON.parse(line) as { id?: number; result?: unknown; error?: unknown };
    if (m.id !== undefined) waiting.get(m.id)?.(m);
  });
  let next = 1;
  const call = (method: string, params: unknown) =>
    new Promise<{ result?: unknown; error?: unknown }>((r) => {
      const id = next++;
      waiting.set(id, r);
      child.stdin!.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    });
  const hello = await call("initialize", {
    protocolVersion: "2025-06-18",
    capabilities: {},
    clientInfo: { name: "e2e", version: "1" },
  });
  if (hello.error) throw new Error(`the agent was refused: ${JSON.stringify(hello.error)}`);
  child.stdin!.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  return {
    tool: (name: string, args: unknown) => call("tools/call", { name, arguments: args }),
    close: () => child.kill(),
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

  it("stops a request, and the origin receives the header and body edited before continuing", async () => {
    await invoke(app.page, "add_breakpoint", { rule: breakpoint("bp-request", `${origin.url}/edit-me*`, "request") });
    const sent = curl_through(port, `${origin.url}/edit-me`, "-H", "X-Flavour: plain", "-d", "short");
    const editor = app.page.getByTestId("breakpoint-editor");
    await editor.waitFor();
    expect(await editor.getAttribute("data-phase")).toBe("request");
    // The editor is reached by keys from wherever focus was.
    await app.page.keyboard.press("Control+Shift+B");
    expect(await app.page.evaluate(() => !!document.activeElement?.closest('[data-testid="breakpoint-editor"]'))).toBe(
      true,
    );
    const names = await editor
      .getByLabel("Name", { exact: true })
      .evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value));
    const at = names.findIndex((n) => n.toLowerCase() === "x-flavour");
    expect(at, names.join(", ")).toBeGreaterThanOrEqual(0);
    await editor.getByLabel("Value", { exact: true }).nth(at).fill("edited");
    // A longer body, with a character of two bytes: the length sent on must follow it.
    await editor.getByTestId("breakpoint-body").fill("a longer body, édité");
    await editor.getByTestId("breakpoint-continue").click();
    const result = await sent;
    expect(result.code, result.stderr).toBe(0);
    expect(result.body).toBe("hello from /edit-me");
    const seen = origin.seen.at(-1)!;
    expect(seen.headers["x-flavour"]).toBe("edited");
    expect(seen.body).toBe("a longer body, édité");
    expect(seen.headers["content-length"]).toBe(String(Buffer.byteLength("a longer body, édité")));
    // Our own continue closes the editor without a notice.
    await app.page.getByTestId("live-editor").waitFor({ state: "detached" });
    await invoke(app.page, "remove_breakpoint", { id: "bp-request" });
  });

  it("stops a response, and curl receives the status edited before continuing", async () => {
    await invoke(app.page, "add_breakpoint", { rule: breakpoint("bp-response", `${origin.url}/status*`, "response") });
    const sent = curl_through(port, `${origin.url}/status`, "-o", "/dev/null", "-w", "%{http_code}");
    const editor = app.page.getByTestId("breakpoint-editor");
    await editor.waitFor();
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
    await tool.getByTestId("rule-row").filter({ hasText: "bp-queue" }).waitFor();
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
  it("closes a hit an agent cancelled over MCP with a notice", async () => {
    await invoke(app.page, "add_breakpoint", { rule: breakpoint("bp-mcp", `${origin.url}/agent*`, "request") });
    const agent = await start_agent(app);
    try {
      const sent = curl_through(port, `${origin.url}/agent-cancels`, "-o", "/dev/null", "-w", "%{http_code}");
      const item = app.page.getByTestId("breakpoint-queue-item");
      await item.waitFor();
      const hit_id = await item.getAttribute("data-hit-id");
      const answer = await agent.tool("corvane_breakpoints_cancel", { hitId: hit_id });
      expect(answer.error).toBeUndefined();
      const notice = app.page.getByTestId("breakpoint-notice");
      await notice.waitFor();
      expect(await notice.getAttribute("data-kind")).toBe("resolved");
      expect(await notice.textContent()).toContain("/agent-cancels");
      expect(await app.page.getByTestId("breakpoint-editor").count()).toBe(0);
      expect((await sent).body).toBe("499");
      await notice.getByRole("button").click();
    } finally {
      agent.close();
      await invoke(app.page, "remove_breakpoint", { id: "bp-mcp" });
    }
  });

  it("makes a breakpoint from the selected exchange in one step, its hit edited in the rules area", async () => {
    const page = app.page;
    expect((await curl_through(port, `${origin.url}/from-row?x=1`)).body).toBe("hello from /from-row?x=1");
    await page.getByTestId("traffic-row").filter({ hasText: "/from-row" }).click();
    await page.keyboard.press("Control+Shift+L");
    await page.getByTestId("rules-tab-breakpoints").click();
    const bp = page.getByTestId("rule-tool-breakpoints");
    await bp.getByTestId("rule-from-exchange").click();
    const form = bp.getByTestId("rule-form");
    expect(await form.getByTestId("field-urlPattern").inputValue()).toBe(`${origin.url}/from-row[?]x=1`);
    expect(await form.getByTestId("field-method").inputValue()).toBe("GET");
    await form.getByTestId("rule-save").click();
    await bp.getByTestId("rule-row").waitFor();

    // The hit opens in the tool's own editor, and the floating one stays away.
    const sent = curl_through(port, `${origin.url}/from-row?x=1`);
    const editor = page.getByTestId("breakpoint-editor");
    await editor.waitFor();
    expect(await page.getByTestId("breakpoints-panel").getByTestId("breakpoint-editor").count()).toBe(1);
    expect(await editor.count()).toBe(1);
    await editor.getByTestId("breakpoint-continue").click();
    expect((await sent).body).toBe("hello from /from-row?x=1");

    // With the rules area closed, the next hit floats over the window.
    await page.getByTestId("rules-close").click();
    const again = curl_through(port, `${origin.url}/from-row?x=1`);
    await page.getByTestId("live-editor").getByTestId("breakpoint-editor").waitFor();
    expect(await page.getByTestId("live-editor").getAttribute("class")).toContain("overlay");
    await page.getByTestId("breakpoint-cancel").click();
    expect((await again).body).not.toContain("hello from");
    await page.getByTestId("live-editor").waitFor({ state: "detached" });
    for (const r of await invoke<{ id: string }[]>(page, "get_breakpoints"))
      await invoke(page, "remove_breakpoint", { id: r.id });
  });

  it("lists, edits and removes breakpoint rules, its pattern judged as typed, and shows a rule an agent adds", async () => {
    const tool = await app.context.newPage();
    await tool.goto(app.url + "?tool=breakpoints&toolWindowId=rules");
    const bp = tool.getByTestId("rule-tool-breakpoints");
    await bp.getByTestId("rule-new").click();
    const form = bp.getByTestId("rule-form");
    const pattern = form.getByTestId("field-urlPattern");
    const fault = form.getByTestId("field-fault");
    await pattern.fill("http://a b/*");
    await poll(() => fault.textContent()).toBe("The engine does not accept this pattern.");
    expect(await form.getByTestId("rule-save").isDisabled()).toBe(true);
    await pattern.fill("http://typed.test/*");
    await poll(() => fault.count()).toBe(0);
    // Neither phase ticked pauses nothing, and the form says so.
    await form.getByTestId("field-breakRequest").uncheck();
    await form.getByTestId("breakpoint-pauses-nothing").waitFor();
    await form.getByTestId("field-breakResponse").check();
    await form.getByTestId("field-priority").fill("7");
    await form.getByTestId("field-name").fill("typed");
    await pattern.press("Control+Enter");
    const row = bp.getByTestId("rule-row").filter({ hasText: "typed" });
    await row.waitFor();
    expect(await row.textContent()).toContain("Responses");
    const stored = async () =>
      (
        await invoke<{ id: string; name: string; breakRequest: boolean; breakResponse: boolean; priority?: number }[]>(
          app.page,
          "get_breakpoints",
        )
      ).filter((r) => r.name.startsWith("typed"));
    const [made] = await stored();
    expect(made).toMatchObject({ breakRequest: false, breakResponse: true, priority: 7 });
    // Made now, and a toggle in the list keeps when it was made.
    const created = (made as unknown as { createdAt: string }).createdAt;
    expect(Date.parse(created)).toBeGreaterThan(Date.now() - 600_000);
    await row.getByTestId("rule-enabled").click();
    await poll(async () =>
      (await invoke<{ name: string; enabled: boolean; createdAt: string }[]>(app.page, "get_breakpoints")).find(
        (r) => r.name === "typed",
      ),
    ).toMatchObject({ enabled: false, createdAt: created });

    // The engine's event carries rules made elsewhere into the open list: the page's own caller
    // and an agent over MCP.
    await invoke(app.page, "add_breakpoint", { rule: breakpoint("bp-other", "http://other.test/*", "response") });
    await bp.getByTestId("rule-row").filter({ hasText: "http://other.test/*" }).waitFor();
    const agent = await start_agent(app);
    try {
      const answer = await agent.tool("corvane_breakpoints_addRule", {
        name: "from an agent",
        urlPattern: "http://agent.test/*",
        breakRequest: true,
        breakResponse: false,
        enabled: true,
      });
      expect(answer.error, JSON.stringify(answer)).toBeUndefined();
      await bp.getByTestId("rule-row").filter({ hasText: "from an agent" }).waitFor();
    } finally {
      agent.close();
    }

    // Duplicate, then remove the copy: each reaches the engine and the list follows it.
    await row.first().click();
    await form.getByTestId("rule-duplicate").click();
    await poll(async () => (await stored()).length).toBe(2);
    await bp.getByTestId("rule-row").filter({ hasText: "typed copy" }).click();
    tool.once("dialog", (d) => void d.accept());
    await form.getByTestId("rule-remove").click();
    await poll(async () => (await stored()).map((r) => r.name)).toEqual(["typed"]);
    await poll(() => bp.getByTestId("rule-row").filter({ hasText: "typed copy" }).count()).toBe(0);
    await tool.close();
    for (const r of await invoke<{ id: string }[]>(app.page, "get_breakpoints"))
      await invoke(app.page, "remove_breakpoint", { id: r.id });
  });
});

async function expect_text(app: App, testid: string, text: string) {
  await app.page.waitForFunction(
    ([id, t]) => document.querySelector(`[data-testid="${id}"]`)?.textContent?.includes(t!) ?? false,
    [testid, text] as const,
  );
}

async function count_is(app: App, testid: string, n: number) {
  await app.page.waitForFunction(([id, count]) => document.querySelectorAll(`[data-testid="${id}"]`).length === count, [
    testid,
    n,
  ] as const);
}

describe("scripts", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_recording_origin>>;
  let port: number;

  beforeAll(async () => {
    origin = await start_recording_origin();
    app = await start_app({ query: "?tool=scripting&toolWindowId=sc" });
    port = await running_proxy_port(app.page);
    await invoke(app.page, "set_scripting_enabled", { enabled: true });
  });
  afterAll(async () => {
    await app?.close();
    await origin?.close();
  });

  it("shows a compile error at its line, and a fixed script changes a header and logs to the console", async () => {
    const page = app.page;
    await page.getByTestId("scripting-panel").waitFor();
    await page.getByTestId("rule-new").click();
    await page.getByTestId("field-urlPattern").fill(`${origin.url}/scripted*`);
    const text = page.getByTestId("script-text");
    await text.click();
    await page.keyboard.press("Control+A");
    // The second line misses its closing quote.
    await page.keyboard.insertText(
      'fn on_request(req) {\n    req.headers["x-scripted"] = "yes;\n    print("ran on " + req.path);\n    req\n}\n',
    );
    await page.keyboard.press("Control+S");
    const error = page.getByTestId("script-error");
    await error.waitFor();
    expect(await error.getAttribute("data-line")).toBe("2");
    expect(await error.textContent()).toContain("line 2");
    // The line is marked in the editor itself, and keyword and string are coloured apart.
    const marked = page.getByTestId("script-error-line");
    expect(await marked.textContent()).toContain('"yes;');
    const colours = await page.evaluate(() => {
      const spans = [...document.querySelectorAll('[data-testid="script-editor"] .cm-line span')] as HTMLElement[];
      const of = (t: string) => spans.find((s) => s.textContent === t);
      return {
        fn: of("fn") && getComputedStyle(of("fn")!).color,
        text: of('"x-scripted"') && getComputedStyle(of('"x-scripted"')!).color,
      };
    });
    expect(colours.fn).toBeTruthy();
    expect(colours.text).toBeTruthy();
    expect(colours.fn).not.toBe(colours.text);
    expect(await page.getByTestId("rule-row").count()).toBe(0);

    await page.getByTestId("script-error-line").click();
    await page.keyboard.press("End");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.insertText('"');
    await page.getByTestId("rule-save").click();
    await page.getByTestId("rule-notice").waitFor();
    expect(await page.getByTestId("script-error").count()).toBe(0);
    await page.getByTestId("rule-row").first().waitFor();

    const result = await curl_through(port, `${origin.url}/scripted`);
    expect(result.code, result.stderr).toBe(0);
    expect(origin.seen.at(-1)!.headers["x-scripted"]).toBe("yes");
    const line = page.getByTestId("script-console-line").filter({ hasText: "ran on /scripted" });
    await line.waitFor();
  });

  it("saves a new script as it starts, both hooks compiling; the editor keeps Escape from the form", async () => {
    await app.page.getByTestId("rule-new").click();
    // Escape then Tab leaves the editor by keys; the form stays open.
    await app.page.getByTestId("script-text").click();
    await app.page.keyboard.press("Escape");
    await app.page.keyboard.press("Tab");
    expect(await app.page.evaluate(() => !!document.activeElement?.closest(".cm-editor"))).toBe(false);
    expect(await app.page.getByTestId("rule-form").count()).toBe(1);
    await app.page.getByTestId("rule-save").click();
    await app.page.getByTestId("rule-notice").waitFor();
    await poll(async () =>
      (await invoke<{ script: string }[]>(app.page, "get_script_rules")).some((r) =>
        r.script.includes("fn on_response(res)"),
      ),
    ).toBe(true);
  });

  it("shows a rule added elsewhere, or by an agent over MCP, without a reload", async () => {
    await invoke(app.page, "add_script_rule", {
      rule: {
        id: "from-agent",
        name: "from an agent",
        urlPattern: "*",
        enabled: true,
        script: "fn on_request(req) { req }",
      },
    });
    await app.page.getByTestId("rule-row").filter({ hasText: "from an agent" }).waitFor();
    const agent = await start_agent(app);
    try {
      const answer = await agent.tool("corvane_scripting_addRule", {
        name: "over MCP",
        urlPattern: "http://mcp.test/*",
        script: "fn on_request(req) { req }",
        enabled: true,
      });
      expect(answer.error, JSON.stringify(answer)).toBeUndefined();
      await app.page.getByTestId("rule-row").filter({ hasText: "over MCP" }).waitFor();
    } finally {
      agent.close();
    }
  });
});
