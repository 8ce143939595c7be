import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { invoke, poll, start_app, type App } from "../harness";
import { connect_mcp } from "../mcp_client";

// The MCP page against the real engine: the server started there accepts an agent through the
// corvane-mcp bridge and the page lists it; privacy and stop reach the engine; a "connect" link
// opens the page for its client. Links reach the engine as the desktop hands them over (the host's
// "open_urls" hook); the engine queues them and tells the main window. The host opens no windows,
// so `open_tool_window` is watched (and, where a window is open already, answered) here.
describe("the MCP page", () => {
  let app: App;
  let settings: Page;
  const server = () => settings.getByTestId("mcp-server");

  beforeAll(async () => {
    app = await start_app();
    settings = await app.context.newPage();
    await settings.goto(`${app.url}?settings=1&section=mcp`);
  });
  afterAll(() => app?.close());

  it("starts the server, which accepts an agent through the bridge, and shows the agent", async () => {
    await poll(() => server().getByTestId("mcp-state").textContent()).toBe("Stopped");
    await settings.getByTestId("mcp-clients-empty").waitFor();
    await server().getByTestId("mcp-start").click();
    await poll(() => server().getByTestId("mcp-state").textContent()).toBe("Running");
    const info = await invoke<{ running: boolean; stdio?: { command: string; args: string[] } }>(
      settings,
      "get_mcp_endpoint_info",
    );
    expect(info.running).toBe(true);
    expect(await server().getByTestId("mcp-endpoint-command").textContent()).toBe(
      [info.stdio!.command, ...info.stdio!.args].join(" "),
    );

    const agent = await connect_mcp(info.stdio!.command, info.stdio!.args, app.home);
    try {
      const row = settings.locator('[data-testid="mcp-client-row"][data-client="other"]');
      await row.waitFor();
      expect(await row.textContent()).toContain("Other");
      // A client of no known family keeps no version.
      expect(await row.locator("td").nth(1).textContent()).toBe("—");
      // The agent really is served: a tool call answers.
      const answer = await agent.call_tool("corvane_ssl_listHosts", {});
      expect(answer.isError ?? false, JSON.stringify(answer)).toBe(false);
    } finally {
      agent.close();
    }
  });

  it("keeps the privacy setting in the engine, and refuses a second start in the engine's words", async () => {
    const box = settings.getByTestId("mcp-hide-sensitive");
    const before = await box.isChecked();
    await box.click();
    await poll(
      async () =>
        (await invoke<{ hideSensitiveData: boolean }>(settings, "get_mcp_privacy_settings")).hideSensitiveData,
    ).toBe(!before);
    await poll(() => box.isChecked()).toBe(!before);

    // Started elsewhere meanwhile (the tray; no event says so): Start shows the refusal and the page catches up.
    await server().getByTestId("mcp-stop").click();
    await poll(() => server().getByTestId("mcp-state").textContent()).toBe("Stopped");
    await invoke(app.page, "start_mcp_server");
    await server().getByTestId("mcp-start").click();
    await poll(() => settings.getByTestId("mcp-error-start").textContent()).toBe("MCP server is already running");
    await poll(() => server().getByTestId("mcp-state").textContent()).toBe("Running");

    // Force stop says first what it does, then stops without switching the server off.
    await server().getByTestId("mcp-force-stop").click();
    await server().getByTestId("mcp-force-stop-confirm").waitFor();
    await server().getByTestId("mcp-force-stop-go").click();
    await poll(() => server().getByTestId("mcp-state").textContent()).toBe("Stopped");
  });

  it("opens the MCP page for the client a connect link names", async () => {
    const opened: unknown[] = [];
    const main = app.page;
    await app.context.route("**/__corvane/invoke", async (route) => {
      const message = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string; args?: { options?: unknown } };
      if (message.cmd === "open_tool_window") opened.push(message.args?.options);
      await route.continue();
    });
    await app.hook("open_urls", { urls: ["corvane://mcp/connect?client=cursor&scope=workspace"] });
    await poll(() => opened.length).toBe(1);
    const options = opened[0] as { label: string; url: string };
    expect(options.label).toBe("settings");
    expect(options.url).toBe("/?settings=1&section=mcp&client=cursor&scope=workspace");

    // What that window shows.
    await invoke(main, "start_mcp_server");
    const info = await invoke<{ stdio: { command: string; args: string[] } }>(main, "get_mcp_endpoint_info");
    const window = await app.context.newPage();
    await window.goto(app.url + options.url.slice(1));
    const connect = window.getByTestId("mcp-connect");
    await poll(() => connect.getByRole("heading").first().textContent()).toBe("Connect Cursor");
    expect(await connect.textContent()).toContain("in your project");
    const config = JSON.parse((await connect.getByTestId("mcp-connect-config").textContent())!);
    expect(config).toEqual({ mcpServers: { corvane: { command: info.stdio.command, args: info.stdio.args } } });
    expect(await window.getByRole("tab", { selected: true }).textContent()).toBe("MCP");
    // The pages are reached by keys too: arrows on the page list.
    await window.getByRole("tab", { selected: true }).focus();
    await window.keyboard.press("ArrowUp");
    await window.getByTestId("settings-devices").waitFor();
    expect(await window.evaluate(() => document.activeElement?.textContent)).toBe("Devices");
    await window.close();
    await app.context.unroute("**/__corvane/invoke");
  });

  it("turns a settings window that is open already to the MCP page for the linked client", async () => {
    const window = await app.context.newPage();
    await window.goto(`${app.url}?settings=1&section=https`);
    await window.getByTestId("settings-https").waitFor();
    await app.context.route("**/__corvane/invoke", async (route) => {
      const message = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string };
      if (message.cmd === "open_tool_window") {
        // The shell found the window open and brought it forward, ignoring the address.
        await route.fulfill({ body: JSON.stringify({ ok: true, value: { created: false } }) });
      } else await route.continue();
    });
    await app.hook("open_urls", { urls: ["corvane://mcp/connect?client=vscode&scope=user"] });
    const connect = window.getByTestId("mcp-connect");
    await poll(() => connect.getByRole("heading").first().textContent()).toBe("Connect VS Code");
    expect(await window.getByRole("tab", { selected: true }).textContent()).toBe("MCP");
    expect(await connect.textContent()).toContain("user configuration");
    await window.close();
    await app.context.unroute("**/__corvane/invoke");
  });
});
