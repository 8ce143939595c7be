// Workspaces as an agent sees them in the running program: `corvane` on a private HOME with its MCP
// server on, one raw JSON-RPC session on its socket, and curl through the proxy. A block rule of the
// first workspace answers curl with 403; a second workspace made active (one "Current setup" scenario)
// lets the request through; renaming keeps the active id; activating the active workspace leaves its
// registry file as it was; deleting the active workspace falls back to the first, whose rule answers
// curl again; the last workspace cannot be deleted; and a restart finds what the answers said.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, existsSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join, resolve as absolute } from "node:path";

assert.ok(process.argv.length === 3, "usage: node mcp_workspaces_test.mjs <corvane>");
const engine = absolute(process.argv[2]);
const home = mkdtempSync(join(tmpdir(), "corvane-workspaces-"));
const dataDir = join(home, "Library/Application Support/com.halvik.corvane");
const socketPath = join(dataDir, "mcp/default.sock");
mkdirSync(dataDir, { recursive: true });
writeFileSync(join(dataDir, "mcp_settings.json"), JSON.stringify({ enabled: true }));
const env = { HOME: home, PATH: process.env.PATH ?? "/usr/bin:/bin" };

let corvane = null;
let engineLog = "";
const guard = setTimeout(() => fail(new Error("the run did not finish within 90 s")), 90_000);

function fail(error) {
  console.error(`FAIL: ${error.message}`);
  if (error.code === "ERR_ASSERTION" && !error.generatedMessage)
    console.error(`  actual:   ${JSON.stringify(error.actual)}\n  expected: ${JSON.stringify(error.expected)}`);
  console.error(`--- corvane log\n${engineLog}`);
  corvane?.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
  process.exit(1);
}
process.on("uncaughtException", fail);
process.on("unhandledRejection", fail);

async function until(ready, what, ms = 20_000) {
  const deadline = Date.now() + ms;
  while (!(await ready())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Starts corvane and opens one initialized session; resolves to { port, call, stop }.
async function start() {
  let out = "";
  const proc = spawn(engine, ["--port", "0", "--print-port"], { env, stdio: ["ignore", "pipe", "pipe"] });
  corvane = proc;
  const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
  proc.stdout.on("data", (chunk) => {
    out += chunk;
    engineLog += chunk;
  });
  proc.stderr.on("data", (chunk) => (engineLog += chunk));
  await until(() => /^\d+\n/.test(out), "the proxy port");
  const port = Number(out.split("\n")[0]);
  await until(() => existsSync(socketPath), "the MCP socket");

  const socket = net.connect(socketPath);
  socket.setEncoding("utf8");
  let pending = "";
  const answers = new Map();
  socket.on("data", (chunk) => {
    pending += chunk;
    for (let end = pending.indexOf("\n"); end >= 0; end = pending.indexOf("\n")) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      if (message.id !== undefined) answers.set(message.id, message);
    }
  });
  socket.on("error", fail);
  await new Promise((resolve) => socket.once("connect", resolve));
  let nextId = 1;
  const request = async (method, params) => {
    const id = nextId++;
    socket.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    await until(() => answers.has(id), `the answer to ${method}`);
    return answers.get(id);
  };
  await request("initialize", {
    protocolVersion: "2025-06-18",
    capabilities: {},
    clientInfo: { name: "workspaces-test", version: "1.0.0" },
  });
  socket.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  const call = async (name, args = {}) => {
    const answer = await request("tools/call", { name, arguments: { ...args, responseShape: "structured" } });
    assert.ok(answer.result, `${name}: ${JSON.stringify(answer)}`);
    return answer.result.structuredContent;
  };
  const stop = async () => {
    socket.end();
    proc.kill("SIGTERM");
    assert.deepEqual(await exited, { code: 0, signal: null }, "corvane did not stop cleanly");
    corvane = null;
  };
  return { port, call, stop };
}

// The status curl sees for a request through the proxy to a port nothing listens on: a block rule
// answers 403 itself, anything else reaches for the origin and gets 502.
function status(port) {
  return execFileSync(
    "curl",
    ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-x", `http://127.0.0.1:${port}`,
     "http://127.0.0.1:9/blocked/item"],
    { encoding: "utf8" },
  );
}

let run = await start();
const listed = await run.call("corvane_workspaces_list");
const first = listed.activeWorkspaceId;
assert.equal(listed.workspaces.length, 1);

// The first workspace blocks /blocked in its active scenario, with the Block List on.
const batch = await run.call("corvane_rules_createBatch", {
  rules: [{ tool: "blockList", name: "blocked", urlPattern: "*/blocked/*", externalKey: "blocked" }],
});
assert.equal(batch.success, true, JSON.stringify(batch));
assert.deepEqual(await run.call("corvane_tools_setEnabled", { tool: "blockList", enabled: true }), { success: true });
assert.equal(status(run.port), "403");

// A new workspace is active at once, with one "Current setup" scenario and none of the first's rules.
const created = await run.call("corvane_workspaces_create", { name: "  Second  " });
assert.equal(created.success, true, JSON.stringify(created));
const second = created.workspace.id;
assert.equal(created.activeWorkspaceId, second);
assert.equal(created.workspace.name, "Second");
const scenarios = await run.call("corvane_scenarios_list", { workspaceId: second });
assert.deepEqual(scenarios.scenarios.map((s) => s.name), ["Current setup"]);
assert.equal(scenarios.activeScenarioId, scenarios.scenarios[0].id);
assert.equal(status(run.port), "502");

assert.deepEqual(await run.call("corvane_workspaces_rename", { workspaceId: first, name: "First" }), {
  success: true,
  activeWorkspaceId: second,
});

// Activating the active workspace rewrites nothing.
const registryFile = join(dataDir, "workspaces.json");
const before = { text: readFileSync(registryFile, "utf8"), mtime: statSync(registryFile).mtimeMs };
assert.deepEqual(await run.call("corvane_workspaces_activate", { workspaceId: second }), {
  success: true,
  activeWorkspaceId: second,
});
assert.deepEqual({ text: readFileSync(registryFile, "utf8"), mtime: statSync(registryFile).mtimeMs }, before);

// Deleting the active workspace falls back to the first, whose rule answers again.
assert.deepEqual(await run.call("corvane_workspaces_delete", { workspaceId: second }), {
  success: true,
  activeWorkspaceId: first,
});
assert.equal(status(run.port), "403");
assert.deepEqual(await run.call("corvane_workspaces_delete", { workspaceId: first }), {
  success: false,
  error: "Cannot delete the last workspace",
});
await run.stop();

// The next start is where the answers left it.
run = await start();
const again = await run.call("corvane_workspaces_list", { view: "compact" });
assert.deepEqual(again, { success: true, activeWorkspaceId: first, view: "compact", workspaces: [{ id: first, name: "First" }] });
assert.equal(status(run.port), "403");
await run.stop();

clearTimeout(guard);
rmSync(home, { recursive: true, force: true });
console.log("ok: workspaces over MCP against the running program");
