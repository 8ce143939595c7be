import { afterEach, describe, expect, it } from "vitest";
import { set_shell_client } from "../client/transport";
import { connect_deep_links, on_deep_link, reset_deep_links, type DeepLinkAction } from "./deep_links";
import { FakeEngine } from "../test/fake_engine";
import { client_config, merge_connection, type McpClientConnection } from "./mcp";

const conn = (client: McpClientConnection["client"], at: string, version?: string): McpClientConnection => ({
  client,
  lastConnectedAt: at,
  version,
});

describe("MCP clients and their configuration", () => {
  it("keeps one record per client family, newest first", () => {
    const list = [conn("cursor", "2026-01-01T10:00:00Z", "1"), conn("vscode", "2026-01-01T09:00:00Z")];
    const next = merge_connection(list, conn("vscode", "2026-01-01T11:00:00Z", "2"));
    expect(next.map((c) => `${c.client}@${c.version ?? ""}`)).toEqual(["vscode@2", "cursor@1"]);
  });

  const stdio = { command: "/opt/Corvane/corvane-mcp", args: ["--socket", "/tmp/my dir/mcp.sock"] };
  it.each([
    ["cursor", null, { mcpServers: { corvane: stdio } }],
    ["jetbrains", "user", { mcpServers: { corvane: stdio } }],
    ["vscode", "workspace", { servers: { corvane: { type: "stdio", ...stdio } } }],
  ] as const)("writes %s's JSON configuration", (client, scope, want) =>
    expect(JSON.parse(client_config(client, stdio, scope))).toEqual(want),
  );

  it("writes Codex's TOML and Claude Code's command line, quoting what a shell would split", () => {
    expect(client_config("codex", stdio, null)).toBe(
      '[mcp_servers.corvane]\ncommand = "/opt/Corvane/corvane-mcp"\nargs = ["--socket","/tmp/my dir/mcp.sock"]',
    );
    expect(client_config("claude-code", stdio, "workspace")).toBe(
      "claude mcp add --scope project corvane -- /opt/Corvane/corvane-mcp --socket '/tmp/my dir/mcp.sock'",
    );
    expect(client_config("claude-code", { command: "it's", args: [] }, null)).toBe(
      "claude mcp add --scope user corvane -- 'it'\\''s'",
    );
  });
});

describe("deep links", () => {
  afterEach(() => {
    reset_deep_links();
    set_shell_client(undefined);
  });

  it("takes the waiting actions at once and on each announcement, and holds a type nobody handles yet", async () => {
    const queue: DeepLinkAction[][] = [
      [
        { type: "connectMcpClient", client: "cursor", scope: null },
        { type: "openSettings", section: "https" },
      ],
      [{ type: "connectMcpClient", client: "codex", scope: "user" }],
    ];
    const engine = new FakeEngine({ take_pending_deep_links: () => queue.shift() ?? [] });
    set_shell_client(engine);
    const got: string[] = [];
    on_deep_link("connectMcpClient", (a) => got.push(a.type === "connectMcpClient" ? a.client : "?"));
    await connect_deep_links();
    expect(got).toEqual(["cursor"]);
    engine.emit("deep-link:pending", null);
    await expect.poll(() => got).toEqual(["cursor", "codex"]);
    // The settings link waited for its handler.
    const sections: (string | null)[] = [];
    on_deep_link("openSettings", (a) => sections.push(a.type === "openSettings" ? a.section : "?"));
    expect(sections).toEqual(["https"]);
  });
});
