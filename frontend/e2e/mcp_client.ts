// A minimal MCP client over the engine's stdio bridge, as an agent's would speak it: JSON-RPC
// lines in and out, initialize first, then tool calls.
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";

export interface McpClient {
  call_tool(
    name: string,
    args: Record<string, unknown>,
  ): Promise<{ isError?: boolean; content?: { type: string; text?: string }[] }>;
  close(): void;
}

export async function connect_mcp(command: string, args: string[], home: string): Promise<McpClient> {
  const child: ChildProcess = spawn(command, args, {
    env: { ...process.env, HOME: home },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr!.on("data", (d) => (stderr += d));
  const waiting = new Map<number, { resolve(v: unknown): void; reject(e: Error): void }>();
  createInterface({ input: child.stdout! }).on("line", (line) => {
    let msg: { id?: number; result?: unknown; error?: { message: string } };
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    const w = msg.id === undefined ? undefined : waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id!);
    if (msg.error) w.reject(new Error(msg.error.message));
    else w.resolve(msg.result);
  });
  child.on("exit", (code) => {
    for (const w of waiting.values()) w.reject(new Error(`the MCP bridge ended (${code}): ${stderr}`));
    waiting.clear();
  });
  let seq = 0;
  const request = (method: string, params: unknown) =>
    new Promise<unknown>((resolve, reject) => {
      const id = ++seq;
      waiting.set(id, { resolve, reject });
      child.stdin!.write(`${JSON.stringify({ jsonrpc: "2.0", id, method, params })}\n`);
    });
  await request("initialize", {
    protocolVersion: "2025-06-18",
    capabilities: {},
    clientInfo: { name: "corvane-e2e", version: "1" },
  });
  child.stdin!.write(`${JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" })}\n`);
  return {
    call_tool: (name, args) => request("tools/call", { name, arguments: args }) as ReturnType<McpClient["call_tool"]>,
    close: () => child.kill("SIGTERM"),
  };
}
