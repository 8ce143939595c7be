import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { curl_through, invoke, poll, running_proxy_port, start_app, start_origin, type App } from "../harness";
import { connect_mcp } from "../mcp_client";

// The rule tools against the real engine: rules made and switched on in the page change what
// curl gets through the proxy, the engine's faults show at their field, and rules added from
// outside the page appear in the open list.
describe("the rule tools", () => {
  let app: App;
  let origin: Awaited<ReturnType<typeof start_origin>>;
  let port = 0;
  const page = () => app.page;
  const tool = (kind: string) => page().getByTestId(`rule-tool-${kind}`);

  beforeAll(async () => {
    [app, origin] = await Promise.all([start_app(), start_origin()]);
    port = await running_proxy_port(app.page);
  });
  afterAll(async () => {
    await Promise.all([app?.close(), origin?.close()]);
  });

  it("maps a selected exchange to inline content curl then gets", async () => {
    await poll(() => page().getByTestId("proxy-state").textContent()).toContain(`Port ${port}`);
    expect((await curl_through(port, `${origin.url}/api/user?id=7`)).body).toBe("hello from /api/user?id=7");
    const row = page().getByTestId("traffic-row").filter({ hasText: "/api/user" });
    await row.click();
    await page().keyboard.press("Control+Shift+L");
    const ml = tool("mapLocal");
    await ml.getByTestId("rule-from-exchange").click();
    const form = ml.getByTestId("rule-form");
    // The URL and method come from the exchange, the query's "?" kept literal.
    expect(await form.getByTestId("field-urlPattern").inputValue()).toBe(`${origin.url}/api/user[?]id=7`);
    expect(await form.getByTestId("field-method").inputValue()).toBe("GET");
    await form.getByTestId("field-body").fill('{"mapped":true}');
    await form.getByTestId("field-statusCode").fill("201");
    await form.getByTestId("header-add").click();
    await form.getByTestId("header-name").fill("x-mapped");
    await form.getByTestId("header-value").fill("yes");
    await form.getByTestId("rule-save").click();
    await poll(() => ml.getByTestId("rule-row").count()).toBe(1);
    const sw = ml.getByTestId("tool-switch");
    if (!(await sw.isChecked())) await sw.click();
    await poll(
      async () => (await invoke<{ mapLocalEnabled: boolean }>(page(), "get_tools_enabled")).mapLocalEnabled,
    ).toBe(true);

    const mapped = await curl_through(port, `${origin.url}/api/user?id=7`, "-i");
    expect(mapped.body, app.log()).toMatch(/^HTTP\/1\.1 201/);
    expect(mapped.body).toMatch(/x-mapped: yes/i);
    expect(mapped.body.endsWith('{"mapped":true}')).toBe(true);
    // Another query is not this exchange.
    expect((await curl_through(port, `${origin.url}/api/user?id=8`)).body).toBe("hello from /api/user?id=8");

    // Off in the list, the origin answers again.
    await ml.getByTestId("rule-enabled").click();
    await poll(async () => (await invoke<{ enabled: boolean }[]>(page(), "get_map_local_rules"))[0]?.enabled).toBe(
      false,
    );
    expect((await curl_through(port, `${origin.url}/api/user?id=7`)).body).toBe("hello from /api/user?id=7");
  });

  it("shows the engine's refusal of a URL pattern at the field as it is typed", async () => {
    const ml = tool("mapLocal");
    await ml.getByTestId("rule-new").click();
    const field = ml.getByTestId("field-urlPattern");
    const fault = ml.getByTestId("rule-form").getByTestId("field-fault");
    for (const refused of ["http://a.test/***", "http://a.test/[", "http://a.test/ x"]) {
      await field.fill(refused);
      await poll(() => fault.textContent()).toBe("The engine does not accept this pattern.");
      expect(await ml.getByTestId("rule-save").isDisabled()).toBe(true);
    }
    await field.fill("http://a.test/**");
    await poll(() => fault.count()).toBe(0);
    // What only the engine checks comes back in its words at the field it is about.
    await ml.getByTestId("header-add").click();
    await ml.getByTestId("header-name").fill("bad name");
    await ml.getByTestId("rule-save").click();
    await poll(() => fault.textContent()).toBe("Map Local response header name is invalid: bad name");
    await ml.getByTestId("header-name").fill("x-ok");
    await poll(() => fault.count()).toBe(0);
    await ml.getByTestId("rule-form").press("Escape");
  });

  it("edits a mapped local file in place, and curl gets the edit", async () => {
    const dir = join(app.home, "mapped");
    mkdirSync(dir, { recursive: true });
    const file = join(dir, "answer.json");
    writeFileSync(file, '{"from":"file"}');
    const ml = tool("mapLocal");
    await ml.getByTestId("rule-new").click();
    const form = ml.getByTestId("rule-form");
    await form.getByTestId("field-name").fill("From a file");
    await form.getByTestId("field-urlPattern").fill(`${origin.url}/file*`);
    await form.getByTestId("source-localFile").check();
    await form.getByTestId("field-localPath").fill(file);
    await form.getByTestId("file-open").click();
    await poll(() => form.getByTestId("file-text").inputValue()).toBe('{"from":"file"}');
    await form.getByTestId("file-text").fill('{"from":"edited"}');
    await form.getByTestId("file-save").click();
    await poll(() => form.getByTestId("file-status").textContent()).toBe("The file is saved.");
    expect(readFileSync(file, "utf8")).toBe('{"from":"edited"}');
    await form.getByTestId("rule-save").click();
    await poll(() => ml.getByTestId("rule-row").count()).toBe(2);
    expect((await curl_through(port, `${origin.url}/file/a`)).body, app.log()).toBe('{"from":"edited"}');
  });

  it("answers only requests that meet the rule's conditions", async () => {
    const ml = tool("mapLocal");
    await ml.getByTestId("rule-new").click();
    const form = ml.getByTestId("rule-form");
    await form.getByTestId("field-name").fill("Stub mode");
    await form.getByTestId("field-urlPattern").fill(`${origin.url}/cond*`);
    await form.getByTestId("field-body").fill("stubbed");
    await form.locator("details.rule-match > summary").click();
    await form.getByTestId("add-queryParams").click();
    // A condition without a name is the engine's to refuse, at the conditions.
    await form.getByTestId("rule-save").click();
    await poll(() => form.getByTestId("field-fault").textContent()).toBe(
      "Map Local match condition name cannot be empty",
    );
    await form.getByTestId("match-queryParams").getByTestId("cond-name").fill("mode");
    await form.getByTestId("match-queryParams").getByTestId("cond-value").fill("stub");
    await form.getByTestId("rule-save").click();
    await poll(
      async () =>
        (await invoke<{ name: string; match?: unknown }[]>(page(), "get_map_local_rules")).find(
          (r) => r.name === "Stub mode",
        )?.match,
    ).toMatchObject({
      queryParams: [{ name: "mode", op: "equals", value: "stub" }],
    });
    expect((await curl_through(port, `${origin.url}/cond?mode=stub`)).body, app.log()).toBe("stubbed");
    expect((await curl_through(port, `${origin.url}/cond?mode=live`)).body).toBe("hello from /cond?mode=live");
  });

  it("answers from a remote URL, refused in the engine's words when it is not HTTP", async () => {
    const ml = tool("mapLocal");
    await ml.getByTestId("rule-new").click();
    const form = ml.getByTestId("rule-form");
    await form.getByTestId("field-name").fill("From elsewhere");
    await form.getByTestId("field-urlPattern").fill(`${origin.url}/remote*`);
    await form.getByTestId("source-remoteUrl").check();
    await form.getByTestId("field-remoteUrl").fill("ftp://127.0.0.1/x");
    await form.getByTestId("rule-save").click();
    await poll(() => form.getByTestId("field-fault").textContent()).toBe("Map Local remote URL must use HTTP or HTTPS");
    await form.getByTestId("field-remoteUrl").fill(`${origin.url}/elsewhere`);
    await form.getByTestId("rule-save").click();
    await poll(async () =>
      (await invoke<{ name: string }[]>(page(), "get_map_local_rules")).some((r) => r.name === "From elsewhere"),
    ).toBe(true);
    expect((await curl_through(port, `${origin.url}/remote/a`)).body, app.log()).toBe("hello from /elsewhere");
  });

  it("turns the next request away by a block rule", async () => {
    await page().getByTestId("rules-tab-blockList").click();
    const bl = tool("blockList");
    await bl.getByTestId("rule-new").click();
    const form = bl.getByTestId("rule-form");
    await form.getByTestId("field-name").fill("No admin");
    await form.getByTestId("field-urlPattern").fill(`${origin.url}/admin/*`);
    await form.getByTestId("rule-save").click();
    await poll(() => bl.getByTestId("rule-row").count()).toBe(1);
    const sw = bl.getByTestId("tool-switch");
    if (!(await sw.isChecked())) await sw.click();
    await poll(
      async () => (await invoke<{ blockListEnabled: boolean }>(page(), "get_tools_enabled")).blockListEnabled,
    ).toBe(true);
    const blocked = await curl_through(port, `${origin.url}/admin/users`, "-o", "/dev/null", "-w", "%{http_code}");
    expect(blocked.body, app.log()).toBe("403");
    expect((await curl_through(port, `${origin.url}/public`)).body).toBe("hello from /public");
  });

  it("warns when a block rule would miss HTTPS inside an undecrypted tunnel", async () => {
    const bl = tool("blockList");
    await bl.getByTestId("rule-new").click();
    await bl.getByTestId("field-urlPattern").fill("https://secure.example.test/private/*");
    const gap = bl.getByTestId("tunnel-gap");
    await poll(() => gap.textContent()).toContain("secure.example.test:443");
    expect(await gap.textContent()).toContain("The pattern's path or query cannot match a tunnel.");
    // A pattern that covers the tunnel's target leaves no gap, until a method filter opens one.
    await bl.getByTestId("field-urlPattern").fill("https://secure.example.test:8443");
    await poll(() => gap.count()).toBe(0);
    await bl.getByTestId("field-method").selectOption("GET");
    await poll(() => gap.textContent()).toContain("secure.example.test:8443");
    expect(await gap.textContent()).toContain("The method filter never matches a tunnel (CONNECT).");
    expect(await gap.textContent()).not.toContain("path or query");
    await bl.getByTestId("rule-form").press("Escape");
  });

  it("lists a rule added through the engine from outside the page without a reload", async () => {
    await page().getByTestId("rules-tab-networkConditioning").click();
    const nc = tool("networkConditioning");
    await poll(() => nc.getByTestId("rule-list").textContent()).toContain("No rules yet.");
    await invoke(page(), "add_throttle_rule", {
      rule: {
        id: "agent-slow",
        name: "Slow by an agent",
        enabled: true,
        urlPattern: "*://slow.test/*",
        requestDelayMs: 0,
        responseDelayMs: 1500,
      },
    });
    const row = nc.getByTestId("rule-row");
    await poll(() => row.textContent()).toContain("Slow by an agent");
    expect(await row.textContent()).toContain("↓ 1500 ms");
    // And a change made in the page reaches the engine's record.
    await row.click();
    await nc.getByTestId("field-priority").fill("5");
    await nc.getByTestId("rule-save").click();
    await poll(async () => (await invoke<{ priority?: number }[]>(page(), "get_throttle_rules"))[0]?.priority).toBe(5);
    await poll(() => row.textContent()).toContain("P5");
    // Annotations go through their own command and land on the record.
    await nc.locator("details.rule-annotations > summary").click();
    await nc.getByTestId("field-externalKey").fill("ticket-7");
    await nc.getByTestId("field-tags").fill("team=api\nbug=123");
    await nc.getByTestId("rule-save").click();
    await poll(
      async () =>
        (await invoke<{ externalKey?: string; tags?: Record<string, string> }[]>(page(), "get_throttle_rules"))[0],
    ).toMatchObject({
      externalKey: "ticket-7",
      tags: { team: "api", bug: "123" },
      priority: 5,
    });
    // Where it is used is the engine's too: taken out of the shared rules and put back.
    const shared = nc.getByTestId("assign-shared");
    const shared_in_engine = async () => {
      const { activeId } = await invoke<{ activeId: string }>(page(), "get_workspaces");
      const reg = await invoke<{ sharedRuleRefs: { networkConditioning: string[] } }>(page(), "get_scenarios", {
        workspaceId: activeId,
      });
      return reg.sharedRuleRefs.networkConditioning.includes("agent-slow");
    };
    const was = await shared.isChecked();
    expect(await shared_in_engine()).toBe(was);
    await shared.click();
    await poll(shared_in_engine).toBe(!was);
    await poll(() => shared.isChecked()).toBe(!was);
  });

  it("opens each tool in its own window with the same, live list", async () => {
    const win = await app.context.newPage();
    try {
      await win.goto(`${app.url}?tool=blockList&toolWindowId=blockList-1`);
      const bl = win.getByTestId("rule-tool-blockList");
      await poll(() => bl.getByTestId("rule-row").count()).toBe(1);
      // The switch follows the tool's state, which may arrive after the list.
      await poll(() => bl.getByTestId("tool-switch").isChecked()).toBe(true);
      // The switch turned off in the main window follows in this one.
      await page().getByTestId("rules-tab-blockList").click();
      await tool("blockList").getByTestId("tool-switch").click();
      await poll(() => bl.getByTestId("tool-switch").isChecked()).toBe(false);
      await invoke(page(), "add_block_rule", {
        rule: { id: "agent-block", name: "Blocked by an agent", enabled: true, urlPattern: "*://ads.test/*" },
      });
      await poll(() => bl.getByTestId("rule-row").count()).toBe(2);
      expect(await bl.getByTestId("rule-list").textContent()).toContain("Blocked by an agent");
      // An open form nobody is editing follows a change made elsewhere.
      await bl.getByTestId("rule-row").filter({ hasText: "No admin" }).click();
      expect(await bl.getByTestId("field-enabled").isChecked()).toBe(true);
      await tool("blockList")
        .getByTestId("rule-row")
        .filter({ hasText: "No admin" })
        .getByTestId("rule-enabled")
        .click();
      await poll(() => bl.getByTestId("field-enabled").isChecked()).toBe(false);
      // A duplicate is a new rule of its own; removal asks first.
      await bl.getByTestId("rule-duplicate").click();
      await poll(() => bl.getByTestId("rule-list").textContent()).toContain("No admin copy");
      win.once("dialog", (d) => void d.accept());
      await bl.getByTestId("rule-remove").click();
      await poll(async () =>
        (await invoke<{ name: string }[]>(page(), "get_block_rules")).map((r) => r.name).sort(),
      ).toEqual(["Blocked by an agent", "No admin copy"]);
      await poll(() => bl.getByTestId("rule-form").count()).toBe(0);
    } finally {
      await win.close();
    }
  });

  it("is driven by keys alone: toggle, open, edit, save and close", async () => {
    await page().getByTestId("rules-tab-networkConditioning").focus();
    await page().keyboard.press("ArrowLeft");
    await page().keyboard.press("ArrowLeft");
    const ml = tool("mapLocal");
    await poll(() => ml.count()).toBe(1);
    const first = ml.getByTestId("rule-row").first();
    const id = await first.getAttribute("data-rule-id");
    const enabled = async () =>
      (await invoke<{ id: string; enabled: boolean }[]>(page(), "get_map_local_rules")).find((r) => r.id === id)!
        .enabled;
    const was = await enabled();
    await first.focus();
    await page().keyboard.press(" ");
    await poll(enabled).toBe(!was);
    await page().keyboard.press("Enter");
    const name = ml.getByTestId("field-name");
    await name.focus();
    await page().keyboard.press("End");
    await page().keyboard.type(" by keys");
    await page().keyboard.press("Control+Enter");
    await poll(
      async () =>
        (await invoke<{ id: string; name: string }[]>(page(), "get_map_local_rules")).find((r) => r.id === id)!.name,
    ).toMatch(/ by keys$/);
    await page().keyboard.press("Escape");
    await poll(() => ml.getByTestId("rule-form").count()).toBe(0);
    await page().keyboard.press("Control+Shift+L");
    await poll(() => page().getByTestId("rules-panel").count()).toBe(0);
    await page().keyboard.press("Control+Shift+L");
    await poll(() => page().getByTestId("rules-panel").count()).toBe(1);
  });

  it("lists a rule an agent adds over MCP in the open list", async () => {
    await invoke(page(), "start_mcp_server");
    const info = await invoke<{ stdio?: { command: string; args: string[] } | null }>(page(), "get_mcp_endpoint_info");
    expect(info.stdio, app.log()).toBeTruthy();
    const mcp = await connect_mcp(info.stdio!.command, info.stdio!.args, app.home);
    try {
      await page().getByTestId("rules-tab-mapLocal").click();
      const ml = tool("mapLocal");
      const before = await ml.getByTestId("rule-row").count();
      const answer = await mcp.call_tool("corvane_mapLocal_addRule", {
        name: "Stub by an agent",
        urlPattern: `${origin.url}/agent/*`,
        sourceType: "inline",
        body: "agent stub",
        enabled: true,
      });
      expect(answer.isError ?? false, JSON.stringify(answer)).toBe(false);
      await poll(() => ml.getByTestId("rule-row").count()).toBe(before + 1);
      expect(await ml.getByTestId("rule-list").textContent()).toContain("Stub by an agent");
    } finally {
      mcp.close();
    }
  });

  it("duplicates a file-sourced Map Local rule into a copy with its own file, which outlives the original", async () => {
    const folder = join(app.home, "mocks");
    mkdirSync(folder, { recursive: true });
    const source = join(folder, "orders.json");
    writeFileSync(source, '{"orders":[1,2]}');
    await invoke(page(), "add_map_local_rule", {
      rule: {
        id: "orders-file",
        name: "Orders from a file",
        enabled: true,
        urlPattern: `${origin.url}/orders`,
        sourceType: "localFile",
        localPath: source,
      },
    });
    await page().getByTestId("rules-tab-mapLocal").click();
    const ml = tool("mapLocal");
    await ml.locator('[data-rule-id="orders-file"]').click();
    await ml.getByTestId("rule-duplicate").click();
    type Stored = { id: string; name: string; localPath: string };
    const copy = async () =>
      (await invoke<Stored[]>(page(), "get_map_local_rules")).find(
        (r) => r.name.startsWith("Orders from a file") && r.id !== "orders-file",
      );
    await poll(async () => (await copy())?.localPath ?? "").not.toBe("");
    const made = (await copy())!;
    expect(made.localPath).not.toBe(source);
    expect(readFileSync(made.localPath, "utf8")).toBe('{"orders":[1,2]}');
    await poll(() => ml.getByTestId("rule-list").textContent()).toContain(made.name);

    // Removing the original leaves the copy's file, and the copy answers from it.
    page().once("dialog", (d) => void d.accept());
    await ml.locator('[data-rule-id="orders-file"]').click();
    await ml.getByTestId("rule-remove").click();
    await poll(async () =>
      (await invoke<Stored[]>(page(), "get_map_local_rules")).some((r) => r.id === "orders-file"),
    ).toBe(false);
    expect(readFileSync(made.localPath, "utf8")).toBe('{"orders":[1,2]}');
    if (!(await invoke<{ mapLocalEnabled: boolean }>(page(), "get_tools_enabled")).mapLocalEnabled)
      await ml.getByTestId("tool-switch").click();
    await poll(async () => (await curl_through(port, `${origin.url}/orders`)).body).toBe('{"orders":[1,2]}');
  });
});
