// An agent authoring rules of every kind against the real engine: the MCP TypeScript SDK's stdio
// client reaches `corvane` through corvane-mcp, adds one rule of each of the five kinds, and sees each
// act on a request sent through the proxy to a local origin; the listing then counts one hit per rule.
// A first run creates the data directory; its Scenario's five tool switches are turned on in the file
// before the second run, since the switches have tools of their own.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join, resolve as absolute } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

assert.ok(process.argv.length === 4, "usage: node rules.mjs <corvane> <corvane-mcp>");
const [engine, bridge] = process.argv.slice(2).map((path) => absolute(path));

const home = mkdtempSync(join(tmpdir(), "corvane-mcp-rules-"));
const dataDir = join(home, "Library/Application Support/com.halvik.corvane");
const socketPath = join(dataDir, "mcp/default.sock");
mkdirSync(dataDir, { recursive: true });
writeFileSync(join(dataDir, "mcp_settings.json"), JSON.stringify({ enabled: true, hideSensitiveData: false }));
const env = { HOME: home, PATH: process.env.PATH ?? "/usr/bin:/bin" };

let engineLog = "";
let corvane = null;
let bridgeStderr = "";
const guard = setTimeout(() => fail(new Error("the run did not finish within 90 s")), 90_000);

function fail(error) {
  console.error(`FAIL: ${error.message}`);
  if (error.code === "ERR_ASSERTION" && !error.generatedMessage)
    console.error(`  actual:   ${JSON.stringify(error.actual)}\n  expected: ${JSON.stringify(error.expected)}`);
  if (bridgeStderr) console.error(`--- corvane-mcp stderr\n${bridgeStderr}`);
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

// Starts corvane on a free port; resolves with its port and its exit.
async function launch() {
  const child = spawn(engine, ["--port", "0", "--print-port"], { env, stdio: ["ignore", "pipe", "pipe"] });
  corvane = child;
  let out = "";
  child.stdout.on("data", (chunk) => {
    out += chunk;
    engineLog += chunk;
  });
  child.stderr.on("data", (chunk) => (engineLog += chunk));
  const exit = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  await until(() => /^\d+\n/.test(out) && existsSync(socketPath), "the proxy port and the MCP socket");
  return { port: Number(out.split("\n")[0]), exit };
}

async function stop(run) {
  corvane.kill("SIGTERM");
  assert.deepEqual(await run.exit, { code: 0, signal: null });
}

// --- First run: the data directory with its one Workspace and Scenario; then every switch on.
await stop(await launch());
const workspaces = join(dataDir, "workspaces");
for (const id of readdirSync(workspaces)) {
  const file = join(workspaces, id, "scenarios.json");
  if (!existsSync(file)) continue;
  const registry = JSON.parse(readFileSync(file, "utf8"));
  for (const scenario of registry.scenarios)
    for (const key of Object.keys(scenario.toolStates)) scenario.toolStates[key] = true;
  writeFileSync(file, JSON.stringify(registry, null, 2));
}

// A local origin that answers with the request it received.
const origin = http.createServer((req, res) => {
  res.setHeader("content-type", "application/json");
  res.end(JSON.stringify({ path: req.url, headers: req.headers }));
});
await new Promise((resolve) => origin.listen(0, "127.0.0.1", resolve));
const originUrl = (path) => `http://127.0.0.1:${origin.address().port}${path}`;

const run = await launch();
// One request through the proxy, as a client configured with it sends it.
function viaProxy(path) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const req = http.request(
      { host: "127.0.0.1", port: run.port, path: originUrl(path), headers: { host: `127.0.0.1:${origin.address().port}` } },
      (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (body += chunk));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body, ms: Date.now() - started }));
      },
    );
    req.on("error", reject);
    req.end();
  });
}

const transport = new StdioClientTransport({ command: bridge, args: [], env, stderr: "pipe" });
transport.stderr.on("data", (chunk) => (bridgeStderr += chunk));
const client = new Client({ name: "corvane-mcp-rules-test", version: "1.0.0" });
await client.connect(transport);

async function call(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name} answered isError`);
  return JSON.parse(result.content[0].text);
}
async function add(name, args) {
  const out = await call(name, args);
  assert.equal(out.success, true, `${name}: ${JSON.stringify(out)}`);
  assert.match(out.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  return out.id;
}

// --- One rule of each kind, each on its own path.
const ids = {
  mapLocal: await add("corvane_mapLocal_addRule", {
    name: "fixture",
    urlPattern: "*/mocked",
    sourceType: "inline",
    body: "from the rule",
    statusCode: 201,
  }),
  breakpoints: await add("corvane_breakpoints_addRule", { name: "pause", urlPattern: "*/paused" }),
  blockList: await add("corvane_blockList_addRule", { name: "block", urlPattern: "*/blocked" }),
  networkConditioning: await add("corvane_networkConditioning_addRule", {
    name: "slow",
    urlPattern: "*/slow",
    requestDelayMs: 400,
  }),
  scripting: await add("corvane_scripting_addRule", {
    name: "tag",
    urlPattern: "*/scripted",
    script: 'fn on_request(req) { req.headers["x-scripted"] = "yes"; req }',
  }),
};

const mocked = await viaProxy("/mocked");
assert.deepEqual([mocked.status, mocked.body], [201, "from the rule"]);
assert.equal((await viaProxy("/blocked")).status, 403);
const slow = await viaProxy("/slow");
assert.equal(slow.status, 200);
assert.ok(slow.ms >= 400, `the conditioned request took ${slow.ms} ms`);
const scripted = await viaProxy("/scripted");
assert.equal(JSON.parse(scripted.body).headers["x-scripted"], "yes", scripted.body);
const plain = await viaProxy("/plain");
assert.equal(JSON.parse(plain.body).headers["x-scripted"], undefined);

// The paused request waits until the agent releases it.
const paused = viaProxy("/paused");
let pending = null;
await until(async () => {
  pending = await call("corvane_breakpoints_listPending", { view: "compact" });
  return pending.count === 1;
}, "the paused request");
assert.equal(pending.pending[0].phase, "request");
assert.equal((await call("corvane_breakpoints_resolve", { hitId: pending.pending[0].hitId })).success, true);
const released = await paused;
assert.equal(released.status, 200);
assert.equal(JSON.parse(released.body).path, "/paused");

// --- The listing: one entry per kind in the canonical order, each matched once.
const listed = await call("corvane_rules_list");
assert.deepEqual(
  listed.rules.map((rule) => [rule.tool, rule.id, rule.hitCount]),
  Object.entries(ids).map(([tool, id]) => [tool, id, 1]),
);
for (const rule of listed.rules) assert.ok(rule.lastMatchedAt?.endsWith("+00:00"), JSON.stringify(rule));

await client.close();
await stop(run);
origin.close();
clearTimeout(guard);
rmSync(home, { recursive: true, force: true });
console.log("ok: a rule of each kind added through corvane-mcp acted on a request through the proxy");
