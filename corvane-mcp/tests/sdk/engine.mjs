// An agent's session with the real engine: `corvane` runs on a private HOME with the MCP server
// switched on in its settings, and the MCP TypeScript SDK's stdio client reaches it through
// corvane-mcp, which finds the socket by the default path rule. The session reads the server's
// identity and catalog, edits SSL hosts, pass-through mode and a capture session, asks for the other
// answer shapes, and gets the argument errors; one raw connection sends what the SDK cannot, a
// repeated key. Then the bridge exits 0 on close, and corvane exits 0 on SIGTERM with its socket gone.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join, resolve as absolute } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

assert.ok(process.argv.length === 4, "usage: node engine.mjs <corvane> <corvane-mcp>");
const [engine, bridge] = process.argv.slice(2).map((path) => absolute(path));

const home = mkdtempSync(join(tmpdir(), "corvane-mcp-engine-"));
const dataDir = join(home, "Library/Application Support/com.halvik.corvane");
const socketPath = join(dataDir, "mcp/default.sock");
mkdirSync(dataDir, { recursive: true });
writeFileSync(join(dataDir, "mcp_settings.json"), JSON.stringify({ enabled: true, hideSensitiveData: true }));

// Only HOME and PATH: an inherited CORVANE_MCP_SOCKET would bypass the default path rule.
const env = { HOME: home, PATH: process.env.PATH ?? "/usr/bin:/bin" };
let engineLog = "";
const corvane = spawn(engine, ["--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
corvane.stdout.on("data", (chunk) => (engineLog += chunk));
corvane.stderr.on("data", (chunk) => (engineLog += chunk));
const engineExit = new Promise((resolve) => corvane.once("exit", (code, signal) => resolve({ code, signal })));
let engineExited = false;
engineExit.then(() => (engineExited = true));

let bridgeStderr = "";
const guard = setTimeout(() => fail(new Error("the run did not finish within 90 s")), 90_000);

function fail(error) {
  console.error(`FAIL: ${error.message}`);
  if (error.code === "ERR_ASSERTION" && !error.generatedMessage)
    console.error(`  actual:   ${JSON.stringify(error.actual)}\n  expected: ${JSON.stringify(error.expected)}`);
  if (bridgeStderr) console.error(`--- corvane-mcp stderr\n${bridgeStderr}`);
  console.error(`--- corvane log\n${engineLog}`);
  corvane.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
  process.exit(1);
}
process.on("uncaughtException", fail);
process.on("unhandledRejection", fail);

// Polls `ready` every 20 ms until it holds; fails with `what` after `ms`.
async function until(ready, what, ms = 20_000) {
  const deadline = Date.now() + ms;
  while (!ready()) {
    if (engineExited) throw new Error(`corvane exited while waiting for ${what}`);
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

await until(() => existsSync(socketPath), `the MCP socket at ${socketPath}`);

const transport = new StdioClientTransport({ command: bridge, args: [], env, stderr: "pipe" });
transport.stderr.on("data", (chunk) => (bridgeStderr += chunk));
const client = new Client({ name: "corvane-mcp-engine-test", version: "1.0.0" });
await client.connect(transport);
// The transport keeps its child private; its exit is part of what is checked.
const bridgeExit = new Promise((resolve) =>
  transport._process.once("exit", (code, signal) => resolve({ code, signal })),
);

// --- Identity and instructions.
const server = client.getServerVersion();
assert.equal(server.name, "corvanemcp");
assert.equal(server.title, "Corvane");
assert.equal(server.version, "3.13.0");
assert.equal(server.icons?.length, 1, `icons: ${JSON.stringify(server.icons)?.slice(0, 200)}`);
assert.ok(server.icons[0].src.startsWith("data:image/png;base64,"), "the icon is not a PNG data URI");
assert.equal(server.icons[0].mimeType, "image/png");
assert.deepEqual(server.icons[0].sizes, ["64x64"]);
assert.ok(server.websiteUrl?.startsWith("https://"), `websiteUrl ${server.websiteUrl}`);
assert.deepEqual(client.getServerCapabilities(), { tools: {} });
const instructions = client.getInstructions() ?? "";
assert.ok(
  instructions.startsWith(
    "Corvane MCP server provides tools for interacting with the HTTP/HTTPS proxy debugger. You can manage",
  ),
  `instructions begin: ${instructions.slice(0, 120)}`,
);
assert.ok(
  instructions.endsWith(
    "Scenarios travel between machines as bundle files through " +
      "corvane_scenarios_export / _importPreview / _import.",
  ),
  `instructions end: ${instructions.slice(-120)}`,
);
assert.ok(!instructions.includes("\n"), "the instructions are not one line");
// The engine records the client once it has sent notifications/initialized.
await until(() => engineLog.includes("MCP client completed initialization"), "the client to be recorded");

// --- The catalog: sorted, each with the transport arguments and no output schema.
const { tools } = await client.listTools();
const names = tools.map((tool) => tool.name);
assert.deepEqual(names, [...names].sort(), "tools/list is not sorted by name");
for (const name of [
  "corvane_passthrough_getMode",
  "corvane_passthrough_setMode",
  "corvane_session_end",
  "corvane_session_start",
  "corvane_session_summary",
  "corvane_ssl_addHost",
  "corvane_ssl_listHosts",
  "corvane_ssl_removeHost",
  "corvane_ssl_updateHost",
]) {
  assert.ok(names.includes(name), `tools/list has no ${name}: ${names.join(", ")}`);
}
for (const tool of tools) {
  const properties = tool.inputSchema.properties ?? {};
  assert.ok("responseShape" in properties, `${tool.name} has no responseShape argument`);
  assert.ok("includeOutputSchema" in properties, `${tool.name} has no includeOutputSchema argument`);
  assert.ok(!("outputSchema" in tool), `${tool.name} is listed with an output schema`);
}

// The default answer: one text block of JSON, no structuredContent.
async function call(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1, `${name}: ${JSON.stringify(result)}`);
  assert.equal(result.content[0].type, "text");
  assert.equal(result.structuredContent, undefined, `${name} sent structuredContent unasked`);
  assert.ok(!result.isError, `${name} answered isError`);
  return JSON.parse(result.content[0].text);
}

// The JSON-RPC error a call gets; the SDK puts "MCP error {code}: " before the server's message.
async function callError(name, args) {
  const error = await client.callTool({ name, arguments: args }).then(
    (result) => assert.fail(`${name} ${JSON.stringify(args)} answered ${JSON.stringify(result)}`),
    (error) => error,
  );
  return { code: error.code, message: error.message.replace(/^MCP error -?\d+: /, "") };
}

// --- SSL hosts: added, listed, updated.
const api = await call("corvane_ssl_addHost", { host: "api.example.test" });
assert.equal(api.success, true, JSON.stringify(api));
assert.ok(api.id, "no id for the added host");
const wild = await call("corvane_ssl_addHost", { host: "*.example.test", enabled: false });
assert.equal(wild.success, true, JSON.stringify(wild));
assert.notEqual(wild.id, api.id);
// The same host again answers the existing entry.
assert.deepEqual(await call("corvane_ssl_addHost", { host: "api.example.test" }), {
  id: api.id,
  success: true,
});
// The engine keeps its hosts by id in no particular order; a listing is compared as a set.
const byHost = (hosts) => [...hosts].sort((a, b) => (a.host < b.host ? -1 : a.host > b.host ? 1 : 0));
const listedHosts = async () => byHost((await call("corvane_ssl_listHosts")).hosts);
assert.deepEqual(
  await listedHosts(),
  byHost([
    { id: api.id, host: "api.example.test", enabled: true },
    { id: wild.id, host: "*.example.test", enabled: false },
  ]),
);
const renamed = { id: api.id, host: "pay.example.test", enabled: false };
assert.deepEqual(await call("corvane_ssl_updateHost", renamed), { success: true });
assert.deepEqual(await call("corvane_ssl_updateHost", { id: "nope", host: "x.test", enabled: true }), {
  success: false,
  error: "SSL host with id 'nope' not found",
});
const updated = byHost([renamed, { id: wild.id, host: "*.example.test", enabled: false }]);
assert.deepEqual(await listedHosts(), updated);

// --- Refusals the agent reads in the answer: what would be stored and never act, or act on nothing.
assert.deepEqual(await call("corvane_ssl_addHost", { host: "http://bad host/" }), {
  id: "",
  success: false,
  error:
    "Invalid host entry 'http://bad host/'. Use a hostname such as 'api.example.com' or a wildcard such as " +
    "'*.example.com'.",
});
assert.deepEqual(await call("corvane_ssl_removeHost", { id: "nope" }), {
  success: false,
  error: "SSL host with id 'nope' not found",
});
assert.deepEqual(await call("corvane_blockList_addRule", { name: "n", urlPattern: "" }), {
  id: "",
  success: false,
  error: "URL pattern cannot be empty",
});
const emptyBatch = await call("corvane_rules_createBatch", {
  rules: [{ tool: "mapLocal", name: "n", urlPattern: " " }],
});
assert.equal(emptyBatch.success, false, JSON.stringify(emptyBatch));
assert.equal(emptyBatch.error, "Rule at index 0: URL pattern cannot be empty");
const badOperator = await call("corvane_requests_list", {
  filter: { id: "g", combinator: "and", rules: [{ id: "c", field: "url", operator: "bogus", value: "x" }] },
});
assert.equal(badOperator.success, false, JSON.stringify(badOperator));
assert.ok(
  badOperator.error.startsWith("Condition 'c': 'bogus' is not a filter operator. Use one of: "),
  badOperator.error,
);
assert.deepEqual(await callError("corvane_rules_list", { scenarioId: "nope" }), {
  code: -32602,
  message: "Scenario not found in Workspace Default",
});
for (const [tool, error] of [
  ["corvane_mapLocal_removeRule", "Map Local rule not found: nope"],
  ["corvane_breakpoints_removeRule", "Breakpoint rule with id 'nope' not found"],
  ["corvane_blockList_removeRule", "Block rule with id 'nope' not found"],
  ["corvane_networkConditioning_removeRule", "Throttle rule with id 'nope' not found"],
  ["corvane_scripting_removeRule", "Script rule with id 'nope' not found"],
]) {
  assert.deepEqual(await call(tool, { id: "nope" }), { success: false, error }, tool);
}
assert.deepEqual((await call("corvane_rules_list")).rules, [], "a refused add stored a rule");

// --- Pass-through mode: set and read; a bad mode is an answer with success false.
const denying = await call("corvane_passthrough_setMode", { mode: "denyUnmatched", allowHosts: ["localhost"] });
assert.equal(denying.success, true, JSON.stringify(denying));
assert.equal(denying.mode, "denyUnmatched");
assert.equal(denying.source, "manual");
assert.deepEqual(denying.allowHosts, ["localhost"]);
assert.equal(denying.containmentActive, true);
assert.deepEqual(await call("corvane_passthrough_getMode"), denying);
const refused = await call("corvane_passthrough_setMode", { mode: "sideways" });
assert.equal(refused.success, false, JSON.stringify(refused));
assert.equal(refused.error, "Invalid mode 'sideways'. Use 'allow', 'denyUnmatched', or 'denyAll'.");
assert.deepEqual(await call("corvane_passthrough_getMode"), denying, "a refused mode changed the policy");

// --- A capture session: started, summarised, ended.
const started = await call("corvane_session_start", { name: "checkout-happy-path" });
assert.equal(started.success, true, JSON.stringify(started));
assert.ok(started.sessionId, "no session id");
assert.equal(started.session.name, "checkout-happy-path");
const summary = await call("corvane_session_summary");
assert.equal(summary.success, true, JSON.stringify(summary));
assert.equal(summary.session.sessionId, started.sessionId);
assert.equal(summary.session.endedAt, undefined, "an open session has an end");
assert.equal(summary.session.requestCount, 0);
const ended = await call("corvane_session_end", { sessionId: started.sessionId });
assert.equal(ended.success, true, JSON.stringify(ended));
assert.equal(ended.session.sessionId, started.sessionId);
assert.ok(ended.session.endedAt, "an ended session has no end");
assert.deepEqual(await call("corvane_session_end"), {
  success: false,
  error: "No capture session is currently open",
});

// --- The other shapes: structuredContent alone, and the output schema block appended.
const structured = await client.callTool({
  name: "corvane_ssl_listHosts",
  arguments: { responseShape: "structured" },
});
assert.deepEqual(structured.content, []);
assert.deepEqual(Object.keys(structured.structuredContent), ["hosts"]);
assert.deepEqual(byHost(structured.structuredContent.hosts), updated);
const withSchema = await client.callTool({
  name: "corvane_passthrough_getMode",
  arguments: { responseShape: "both", includeOutputSchema: true },
});
assert.equal(withSchema.content.length, 2, JSON.stringify(withSchema).slice(0, 300));
assert.deepEqual(JSON.parse(withSchema.content[0].text), withSchema.structuredContent);
const schemaBlock = JSON.parse(withSchema.content[1].text);
assert.equal(schemaBlock.tool, "corvane_passthrough_getMode");
assert.equal(schemaBlock.outputSchema.type, "object");
assert.ok("containmentActive" in schemaBlock.outputSchema.properties, "the schema is not the tool's");

// --- Errors: JSON-RPC -32602 with the server's exact message.
const deserialize = "failed to deserialize parameters: ";
for (const [name, args, message] of [
  ["corvane_nope_nope", {}, "tool not found"],
  ["corvane_ssl_addHost", { host: 1 }, `${deserialize}invalid type: integer \`1\`, expected a string`],
  ["corvane_ssl_addHost", {}, `${deserialize}missing field \`host\``],
  ["corvane_ssl_listHosts", { responseShape: "xml" }, "'responseShape' must be 'text', 'structured', or 'both'"],
]) {
  assert.deepEqual(await callError(name, args), { code: -32602, message }, `${name} ${JSON.stringify(args)}`);
}

// A repeated key, which no JSON library of the SDK would send: one raw session on the socket.
const raw = net.connect(socketPath);
raw.setEncoding("utf8");
let rawPending = "";
const rawAnswers = [];
raw.on("data", (chunk) => {
  rawPending += chunk;
  for (let end = rawPending.indexOf("\n"); end >= 0; end = rawPending.indexOf("\n")) {
    rawAnswers.push(JSON.parse(rawPending.slice(0, end)));
    rawPending = rawPending.slice(end + 1);
  }
});
raw.on("error", fail);
await new Promise((resolve) => raw.once("connect", resolve));
// A revision the server does not speak is answered with the one it does.
raw.write(
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01",' +
    '"capabilities":{},"clientInfo":{"name":"raw","version":"1.0.0"}}}\n',
);
await until(() => rawAnswers.length === 1, "the raw initialize answer");
assert.equal(rawAnswers[0].result?.protocolVersion, "2025-06-18", JSON.stringify(rawAnswers[0]).slice(0, 300));
raw.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
raw.write(
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"corvane_ssl_addHost",' +
    '"arguments":{"host":"a.test","host":"b.test"}}}\n',
);
await until(() => rawAnswers.length === 2, "the raw tools/call answer");
assert.deepEqual(rawAnswers[1], {
  jsonrpc: "2.0",
  id: 2,
  error: { code: -32602, message: "failed to deserialize parameters: duplicate field `host`" },
});
// A line that is not JSON ends the session: the server closes the socket and answers nothing more.
const rawClosed = new Promise((resolve) => raw.once("close", resolve));
raw.write('not json\n{"jsonrpc":"2.0","id":3,"method":"ping"}\n');
await rawClosed;
assert.equal(rawAnswers.length, 2, JSON.stringify(rawAnswers.slice(2)));
assert.deepEqual(await listedHosts(), updated, "a refused call changed the host list");

// --- Replay, proxy control, the CA and saved requests, against an origin of the test's own.
const received = [];
const origin = http.createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const body = Buffer.concat(chunks);
    received.push({ method: request.method, url: request.url, headers: request.headers, body });
    response.writeHead(200, { "content-type": "application/octet-stream" });
    response.end(body);
  });
});
await new Promise((resolve) => origin.listen(0, "127.0.0.1", resolve));
const originUrl = (path) => `http://127.0.0.1:${origin.address().port}${path}`;
// One request through the proxy, its body sent chunked.
function throughProxy(port, path, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      { host: "127.0.0.1", port, method: "POST", path: originUrl(path), headers: { "x-keep": "k", "x-drop": "d" } },
      (response) => {
        response.resume();
        response.on("end", () => resolve(response.statusCode));
      },
    );
    request.on("error", reject);
    request.write(body.slice(0, 3));
    request.end(body.slice(3));
  });
}
const capturedId = async (path) => {
  let id;
  for (let attempt = 0; attempt < 200 && !id; ++attempt) {
    const listed = await call("corvane_requests_list", { limit: 200 });
    id = listed.requests.find((entry) => entry.url.endsWith(path) && entry.statusCode)?.id;
    if (!id) await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.ok(id, `no captured request for ${path}`);
  return id;
};

// The containment set above would deny the origin: back to forwarding.
assert.equal((await call("corvane_passthrough_setMode", { mode: "allow" })).success, true);
const status = await call("corvane_proxy_status");
assert.equal(status.isRunning, true, JSON.stringify(status));
assert.equal(await throughProxy(status.port, "/chunked", "chunked body"), 200);
assert.equal(received.at(-1).headers["transfer-encoding"], "chunked");
const chunkedId = await capturedId("/chunked");

// A captured chunked request replayed unedited arrives framed by its length.
const plain = await call("corvane_requests_replay", { requestId: chunkedId });
assert.equal(plain.success, true, JSON.stringify(plain));
assert.equal(plain.sourceRequestId, chunkedId);
assert.equal(received.at(-1).headers["transfer-encoding"], undefined);
assert.equal(received.at(-1).headers["content-length"], "12");
assert.equal(received.at(-1).body.toString(), "chunked body");

// A patch and a binary body: the origin gets the patched headers and the exact bytes.
const bytes = Buffer.from([0, 1, 2, 255, 13, 10, 127]);
const patched = await call("corvane_requests_replay", {
  requestId: chunkedId,
  removeHeaders: ["X-DROP"],
  setHeaders: [{ name: "X-Added", value: "a" }],
  body: { data: bytes.toString("base64"), encoding: "base64" },
});
assert.equal(patched.success, true, JSON.stringify(patched));
assert.notEqual(patched.requestId, plain.requestId);
const last = received.at(-1);
assert.equal(last.headers["x-keep"], "k");
assert.equal(last.headers["x-drop"], undefined);
assert.equal(last.headers["x-added"], "a");
assert.equal(last.headers["content-length"], String(bytes.length));
assert.deepEqual(last.body, bytes);

// Method and URL alone; then refusals that log and send nothing.
const direct = await call("corvane_requests_replay", { method: "PUT", url: originUrl("/direct") });
assert.equal(direct.success, true, JSON.stringify(direct));
assert.equal(received.at(-1).method, "PUT");
const sentBefore = received.length;
const loggedBefore = (await call("corvane_requests_list", { limit: 200 })).totalCount;
for (const [args, error] of [
  [{ method: "GET", url: "ftp://127.0.0.1/f" }, "url 'ftp://127.0.0.1/f' must use http or https, not 'ftp'"],
  [{ method: "GET X", url: originUrl("/x") }, "method 'GET X' is not a valid HTTP method"],
  [{ method: "POST", url: originUrl("/x"), body: { data: "%%", encoding: "base64" } }, undefined],
]) {
  const out = await call("corvane_requests_replay", args);
  assert.equal(out.success, false, JSON.stringify(out));
  assert.equal(out.requestId, undefined, JSON.stringify(out));
  if (error) assert.equal(out.error, error);
  else assert.ok(out.error.startsWith("body is not valid base64: "), out.error);
}
assert.equal(received.length, sentBefore, "a refused replay reached the origin");
assert.equal((await call("corvane_requests_list", { limit: 200 })).totalCount, loggedBefore, "a refused replay was logged");

// An origin that is gone: logged, with its error response.
const goneServer = net.createServer();
await new Promise((resolve) => goneServer.listen(0, "127.0.0.1", resolve));
const gonePort = goneServer.address().port;
await new Promise((resolve) => goneServer.close(resolve));
const gone = await call("corvane_requests_replay", { method: "GET", url: `http://127.0.0.1:${gonePort}/gone` });
assert.equal(gone.success, false, JSON.stringify(gone));
assert.ok(gone.requestId, JSON.stringify(gone));
const goneResponse = await call("corvane_requests_getResponse", { id: gone.requestId });
assert.equal(goneResponse.response.status, 0, JSON.stringify(goneResponse));
assert.ok(goneResponse.response.headers.some((h) => h.name === "X-Corvane-Error"), JSON.stringify(goneResponse));

// Saved requests: plain HTTP is refused; the database answers an empty page.
assert.deepEqual(await call("corvane_savedRequests_save", { requestId: chunkedId }), {
  success: false,
  sensitiveDataHidden: true,
  error: "Only HTTPS requests can be saved",
});
const savedPage = await call("corvane_savedRequests_list");
assert.equal(savedPage.success, true, JSON.stringify(savedPage));
assert.equal(savedPage.totalCount, 0);

// Proxy control: stop twice, start on port 0, traffic goes through the new port; the port check.
assert.deepEqual(await call("corvane_proxy_stop"), { success: true });
assert.deepEqual(await call("corvane_proxy_stop"), { success: true });
assert.equal((await call("corvane_proxy_status")).isRunning, false);
const restarted = await call("corvane_proxy_start", { port: 0, configureSystemProxy: false });
assert.equal(restarted.success, true, JSON.stringify(restarted));
assert.equal(await throughProxy(restarted.port, "/again", "again"), 200);
assert.deepEqual(await call("corvane_proxy_start", { port: 1023, configureSystemProxy: false }), {
  success: false,
  error: "Proxy server is already running",
});
assert.equal((await call("corvane_proxy_status")).port, restarted.port);

// Traffic sessions: a recording of the origin lists a request the moment it was captured, and the
// HAR export holds what was copied and what was recorded.
const recording = await call("corvane_trafficSessions_create", {
  name: "origin",
  scope: { kind: "host", host: "127.0.0.1" },
  capture: "existingAndNew",
});
assert.equal(recording.success, true, JSON.stringify(recording));
const sessionId = recording.session.id;
const copied = recording.session.requestCount;
assert.ok(copied >= 1, JSON.stringify(recording));
assert.equal(await throughProxy(restarted.port, "/recorded", "recorded"), 200);
const sessionPage = await call("corvane_trafficSessions_listRequests", { trafficSessionId: sessionId });
assert.equal(sessionPage.totalCount, copied + 1, JSON.stringify(sessionPage));
assert.ok(sessionPage.requests[0].url.endsWith("/recorded"), JSON.stringify(sessionPage.requests[0]));
const harPath = join(home, "origin.har");
const exported = await call("corvane_trafficSessions_exportHar", { trafficSessionId: sessionId, path: harPath });
assert.equal(exported.success, true, JSON.stringify(exported));
const har = JSON.parse(readFileSync(harPath, "utf8"));
assert.equal(har.log.version, "1.2");
assert.equal(har.log.entries.length, copied + 1);
assert.deepEqual(await call("corvane_trafficSessions_delete", { trafficSessionId: sessionId }), {
  success: true,
  trafficSessionId: sessionId,
});
assert.deepEqual((await call("corvane_trafficSessions_list")).sessions, []);

// The CA the boot made, and the simulator install Linux cannot run.
const ca = await call("corvane_certs_getCaInfo");
assert.equal(ca.success, true, JSON.stringify(ca));
assert.equal(ca.exists, true);
assert.match(ca.fingerprintSha256, /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
assert.ok(ca.path.endsWith("quorlin-ca.crt"), ca.path);
assert.deepEqual(await call("corvane_certs_installToIosSimulator", { udid: "not/a/udid" }), {
  success: false,
  error: "Invalid simulator udid 'not/a/udid'. Expected the identifier printed by `xcrun simctl list devices booted`.",
});
const simctl = await call("corvane_certs_installToIosSimulator");
assert.equal(simctl.error, "Failed to check simulators: could not run simctl: No such file or directory");
await new Promise((resolve) => origin.close(resolve));

// --- Close: the bridge exits 0 quietly; corvane stops on SIGTERM and removes its socket.
await client.close();
const bridgeEnd = await bridgeExit;
assert.deepEqual(bridgeEnd, { code: 0, signal: null }, `corvane-mcp ended ${JSON.stringify(bridgeEnd)}`);
assert.equal(bridgeStderr, "", "corvane-mcp wrote to standard error");
corvane.kill("SIGTERM");
const engineEnd = await engineExit;
assert.deepEqual(engineEnd, { code: 0, signal: null }, `corvane ended ${JSON.stringify(engineEnd)}`);
assert.ok(!existsSync(socketPath), "the MCP socket is still there after corvane stopped");

clearTimeout(guard);
rmSync(home, { recursive: true, force: true });
console.log(
  `ok: ${tools.length} tools; identity, SSL hosts, pass-through, capture session, replay, proxy control, ` +
    "the CA, saved requests, traffic sessions, shapes and errors through corvane-mcp against corvane",
);
