// The MCP server for agents: whether it runs and where agents reach it (`get_mcp_endpoint_info`),
// the clients that connected ("mcp:client-connected"), the privacy setting, and the bridge command.
import { EngineError, invoke, listen } from "../client";
import type { McpClientConnection, McpClientTarget, McpCommandInfo, McpEndpointInfo } from "../client/generated";
import { Store } from "./store";

export type { McpClientConnection, McpClientTarget, McpCommandInfo, McpEndpointInfo } from "../client/generated";

export type McpScope = "user" | "workspace";
export type McpAction = "start" | "stop" | "forceStop" | "install" | "privacy";

export interface McpState {
  endpoint: McpEndpointInfo | null;
  hideSensitiveData: boolean | null;
  command: McpCommandInfo | null;
  busy: McpAction | null;
  // The engine's words for the last failed action, at the control that failed.
  error: { action: McpAction; text: string } | null;
}

export const mcp = new Store<McpState>({
  endpoint: null,
  hideSensitiveData: null,
  command: null,
  busy: null,
  error: null,
});

// The engine keeps one record per client family; a newer connection replaces its family's.
export function merge_connection(list: readonly McpClientConnection[], c: McpClientConnection): McpClientConnection[] {
  return [c, ...list.filter((x) => x.client !== c.client)].sort((a, b) =>
    b.lastConnectedAt.localeCompare(a.lastConnectedAt),
  );
}

async function read_endpoint(): Promise<void> {
  const endpoint = await invoke("get_mcp_endpoint_info");
  mcp.update({
    endpoint: {
      ...endpoint,
      connections: [...endpoint.connections].sort((a, b) => b.lastConnectedAt.localeCompare(a.lastConnectedAt)),
    },
  });
}

export async function connect_mcp(): Promise<() => void> {
  const off = await listen("mcp:client-connected", (c) => {
    const e = mcp.get().endpoint;
    if (e) mcp.update({ endpoint: { ...e, connections: merge_connection(e.connections, c) } });
    else void read_endpoint();
  });
  const [privacy, command] = await Promise.all([
    invoke("get_mcp_privacy_settings"),
    invoke("get_mcp_command_status"),
    read_endpoint(),
  ]);
  mcp.update({ hideSensitiveData: privacy.hideSensitiveData, command });
  // No event tells a start or stop by the tray or at launch: read again when the window comes back.
  const again = () => void read_endpoint().catch(() => {});
  window.addEventListener("focus", again);
  return () => {
    off();
    window.removeEventListener("focus", again);
  };
}

async function act(action: McpAction, run: () => Promise<unknown>, command: string): Promise<boolean> {
  if (mcp.get().busy) return false;
  mcp.update({ busy: action, error: null });
  try {
    await run();
    mcp.update({ busy: null });
    return true;
  } catch (e) {
    mcp.update({ busy: null, error: { action, text: EngineError.from(command, e).message } });
    return false;
  } finally {
    await read_endpoint().catch(() => {});
  }
}

export const start_mcp = () => act("start", () => invoke("start_mcp_server"), "start_mcp_server");
export const stop_mcp = () => act("stop", () => invoke("stop_mcp_server"), "stop_mcp_server");
export const force_stop_mcp = () => act("forceStop", () => invoke("force_stop_mcp_server"), "force_stop_mcp_server");

export const set_hide_sensitive = (hideSensitiveData: boolean) =>
  act(
    "privacy",
    async () => {
      const answer = await invoke("set_mcp_hide_sensitive_data", { hideSensitiveData });
      mcp.update({ hideSensitiveData: answer.hideSensitiveData });
    },
    "set_mcp_hide_sensitive_data",
  );

export const install_command = () =>
  act(
    "install",
    async () => {
      await invoke("install_mcp_command");
      mcp.update({ command: await invoke("get_mcp_command_status") });
    },
    "install_mcp_command",
  );

// What a client's configuration holds to start the bridge, in that client's own form.
export function client_config(
  client: McpClientTarget,
  stdio: { command: string; args: string[] },
  scope: McpScope | null,
): string {
  const server = { command: stdio.command, args: stdio.args };
  const quote = (s: string) => (/^[\w@%+=:,./-]+$/.test(s) ? s : `'${s.replace(/'/g, `'\\''`)}'`);
  switch (client) {
    case "vscode":
      return JSON.stringify({ servers: { corvane: { type: "stdio", ...server } } }, null, 2);
    case "codex":
      return `[mcp_servers.corvane]\ncommand = ${JSON.stringify(stdio.command)}\nargs = ${JSON.stringify(stdio.args)}`;
    case "claude-code":
      return [
        "claude",
        "mcp",
        "add",
        "--scope",
        scope === "workspace" ? "project" : "user",
        "corvane",
        "--",
        stdio.command,
        ...stdio.args,
      ]
        .map(quote)
        .join(" ");
    default:
      return JSON.stringify({ mcpServers: { corvane: server } }, null, 2);
  }
}
