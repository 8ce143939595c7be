// The MCP TypeScript SDK's stdio client starts corvane-mcp against a newline-delimited JSON-RPC
// responder on a Unix socket of its own, initializes, lists the tools, calls one and closes; the
// bridge must relay every frame unchanged and exit 0, with nothing on standard error.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const bridge = process.argv[2];
assert.ok(bridge, "usage: node client.mjs <corvane-mcp>");
const dir = mkdtempSync(join(tmpdir(), "corvane-mcp-sdk-"));
const socketPath = join(dir, "mcp.sock");
const guard = setTimeout(() => {
  console.error("FAIL: the session did not finish within 60 s");
  process.exit(1);
}, 60_000);

const echoTool = {
  name: "echo",
  description: "Returns its text.",
  inputSchema: { type: "object", properties: { text: { type: "string" } }, required: ["text"] },
};
const seen = [];
let inputEnded = false;

function answer(request) {
  switch (request.method) {
    case "initialize":
      return {
        protocolVersion: request.params.protocolVersion,
        capabilities: { tools: {} },
        serverInfo: { name: "corvane-test-responder", version: "1.0.0" },
      };
    case "tools/list":
      return { tools: [echoTool] };
    case "tools/call":
      return { content: [{ type: "text", text: request.params.arguments.text }] };
    default:
      return undefined;
  }
}

// One frame per line; the reply goes out as soon as its request is whole.
const server = net.createServer((connection) => {
  let pending = "";
  connection.setEncoding("utf8");
  connection.on("data", (chunk) => {
    pending += chunk;
    for (let end = pending.indexOf("\n"); end >= 0; end = pending.indexOf("\n")) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      seen.push(message.method);
      if (message.id === undefined) continue;
      const result = answer(message);
      const reply = result === undefined
        ? { jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "Method not found" } }
        : { jsonrpc: "2.0", id: message.id, result };
      connection.write(JSON.stringify(reply) + "\n");
    }
  });
  // End of the agent's input: the session is over, so the responder closes its end as the app does.
  connection.on("end", () => {
    inputEnded = true;
    assert.equal(pending, "", "a partial frame was left at end of input");
  });
});
await new Promise((resolve) => server.listen(socketPath, resolve));

const transport = new StdioClientTransport({ command: bridge, args: ["--socket", socketPath], stderr: "pipe" });
let stderr = "";
transport.stderr.on("data", (chunk) => (stderr += chunk));
const client = new Client({ name: "corvane-mcp-test", version: "1.0.0" });
await client.connect(transport);

// The transport keeps its child private; its exit is what this test is about.
const exited = new Promise((resolve) => transport._process.once("exit", (code, signal) => resolve({ code, signal })));

assert.equal(client.getServerVersion().name, "corvane-test-responder");
const { tools } = await client.listTools();
assert.deepEqual(tools.map((tool) => tool.name), ["echo"]);
const text = "héllo ✓ \u{1F600} {\"nested\": \"json\"}";
const result = await client.callTool({ name: "echo", arguments: { text } });
assert.deepEqual(result.content, [{ type: "text", text }]);

await client.close();
const { code, signal } = await exited;
server.close();
rmSync(dir, { recursive: true, force: true });
clearTimeout(guard);

assert.equal(signal, null, `the bridge was killed by ${signal}; stderr: ${stderr}`);
assert.equal(code, 0, `the bridge exited ${code}; stderr: ${stderr}`);
assert.equal(stderr, "");
assert.ok(inputEnded, "the responder never saw end of input");
assert.deepEqual(seen, ["initialize", "notifications/initialized", "tools/list", "tools/call"]);
console.log("ok: initialize, tools/list, tools/call and close through corvane-mcp");
