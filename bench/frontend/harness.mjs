// Drives the built page (dist/) in Debian's headless Chromium with a stand-in engine injected
// into the page, for the front end's benchmark and screenshots. Nothing here is shipped.
import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
export const repo = resolve(here, "../..");
const require = createRequire(join(repo, "frontend/package.json"));
const { chromium } = require("playwright-core");

const kTypes = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

// Serves dist/ on loopback; an unknown path gets index.html, as the embedded assets do.
export async function serve_dist(dir = join(repo, "dist")) {
  if (!existsSync(join(dir, "index.html"))) throw new Error(`${dir}/index.html is missing: run "npm run build" in frontend/ first`);
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(dir, path);
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) file = join(dir, "index.html");
    res.writeHead(200, { "content-type": kTypes[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Scrollbars take their width, as on a desktop with a mouse: headless Chromium would hide them,
// and with them hidden the list's layout costs less than a user's does.
export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    ignoreDefaultArgs: ["--hide-scrollbars"],
    args: ["--no-sandbox", "--enable-precise-memory-info", "--disable-gpu-vsync-off"],
  });
}

// The stand-in engine, run inside the page before its scripts. It holds `rows` exchanges at load,
// sends `rate` new ones a second (each followed by its response), and answers the commands the
// main window uses; the filter matches host and URL containment, enough for the bench's queries.
export function fake_engine(opts) {
  const hosts = opts.hosts;
  const methods = ["GET", "GET", "GET", "POST", "PUT", "DELETE", "OPTIONS"];
  const types = ["application/json; charset=utf-8", "text/html", "image/png", "text/css", "application/javascript", null];
  const statuses = [200, 200, 200, 201, 204, 301, 304, 404, 500];
  const clients = opts.clients;
  const base = Date.parse("2026-12-18T09:30:00Z");
  const rows = [];
  const listeners = new Map();
  let next_id = 1;
  const make = (i) => {
    const host = hosts[i % hosts.length];
    const path = `/api/v${1 + (i % 3)}/items/${i}`;
    const status = statuses[(i * 7) % statuses.length];
    const pending = opts.pending && i % 37 === 0;
    return {
      id: String(i),
      method: methods[(i * 3) % methods.length],
      url: `https://${host}${path}${i % 5 === 0 ? "?page=2" : ""}`,
      host,
      path,
      ...(i % 5 === 0 ? { query: "page=2" } : {}),
      scheme: "https",
      status: pending ? null : status,
      contentType: pending ? null : types[i % types.length],
      requestSize: 0,
      ...(pending ? {} : { responseSize: ((i * 7919) % 250_000) + 120 }),
      duration: pending ? null : 12 + ((i * 131) % 1800),
      timestamp: new Date(base + i * 37).toISOString(),
      requestStatus: pending ? "pending" : "completed",
      client: clients[i % clients.length],
      requestTools: [],
      responseTools: [],
    };
  };
  for (let i = 0; i < opts.rows; i++) rows.push(make(next_id++));

  const emit = (event, payload) => {
    for (const h of listeners.get(event) ?? []) h({ event, payload });
  };
  const contains = (q, r) => {
    const test = (n) => {
      if ("field" in n) {
        const v = String(n.value).toLowerCase();
        const f = n.field === "host" ? r.host : r.url;
        const hit = n.operator === "equals" ? f.toLowerCase() === v : f.toLowerCase().includes(v);
        return hit;
      }
      const parts = n.rules.map(test);
      const res = n.rules.length === 0 ? true : n.combinator === "or" ? parts.some(Boolean) : parts.every(Boolean);
      return n.not ? !res : res;
    };
    return test(q);
  };
  const by_host = new Map();
  const index_row = (r) => {
    if (!by_host.has(r.host)) by_host.set(r.host, []);
    by_host.get(r.host).push(r.id);
  };
  rows.forEach(index_row);
  const match = (q) => {
    const only = q.rules.length === 1 && !q.not && q.rules[0];
    if (only && only.field === "host" && only.operator === "equals") return (by_host.get(only.value) ?? []).slice();
    const ids = [];
    for (const r of rows) if (contains(q, r)) ids.push(r.id);
    return ids;
  };
  const status = { isRunning: true, port: 8080, allowLan: false };
  let markers = { revision: 1, markers: opts.markers ?? [] };
  let saved = opts.saved ?? [];
  const answers = {
    get_proxy_status: () => status,
    start_proxy: (a) => ((status.isRunning = true), (status.port = a.port), status),
    stop_proxy: () => ((status.isRunning = false), status),
    get_requests: () => rows.slice(),
    get_sources: () =>
      hosts.map((h, i) => ({ host: h, requestCount: Math.round(rows.length / hosts.length) + i, isSecure: i % 4 !== 3 })),
    get_client_catalog: () =>
      clients.map((c, i) => ({ kind: i === clients.length - 1 ? "remoteIp" : "application", value: c, displayName: c, runtime: "native", lastSeenAt: new Date(base - i * 1000).toISOString() })),
    get_saved_filters: () => saved,
    get_request_markers: () => markers,
    add_request_marker: () => {
      markers = { revision: markers.revision + 1, markers: [...markers.markers, { id: `m${markers.revision}`, number: markers.markers.length, afterRequestId: String(next_id - 1), createdAt: new Date().toISOString() }] };
      emit("request-markers:updated", markers);
      return markers;
    },
    remove_request_marker: (a) => {
      markers = { revision: markers.revision + 1, markers: markers.markers.filter((m) => m.id !== a.id) };
      emit("request-markers:updated", markers);
      return markers;
    },
    get_marker_shortcut: () => ({ enabled: true, accelerator: "shift+alt+super+KeyM", defaultAccelerator: "shift+alt+super+KeyM", registration: "registered" }),
    get_health_snapshot: () => ({ revision: 1, checkedAt: base, activeIssues: opts.issues ?? [], settings: { enabled: true } }),
    get_sessions: () => opts.sessions ?? [],
    get_appearance_settings: () => ({ trayIconVisible: true, language: opts.language ?? "en", themeMode: opts.theme ?? "light" }),
    // An engine matches in its own process; here a host index keeps the stand-in's share of the
    // page's thread small, so the figures are the page's. Other queries are scanned.
    filter_requests: (a) => {
      const t0 = performance.now();
      const ids = match(a.query);
      window.__bench_engine.filter_ms += performance.now() - t0;
      return { matchingIds: ids, totalCount: rows.length, filterTimeMs: 0 };
    },
    count_filter_matches: (a) => {
      const t0 = performance.now();
      const counts = a.queries.map((q) => match(q).length);
      window.__bench_engine.filter_ms += performance.now() - t0;
      return counts;
    },
    // The pane's view of one exchange: its row's request and response, with a small JSON body.
    get_request_details_preview: (a) => {
      const r = rows.find((x) => x.id === a.id);
      if (!r) return Promise.reject({ type: "notFound", message: `Request ${a.id} not found` });
      const bytes = (text) => Array.from(new TextEncoder().encode(text));
      const body = JSON.stringify({ id: Number(r.id), path: r.path, items: [1, 2, 3] }, null, 2);
      return {
        request: { id: r.id, method: r.method, url: r.url, headers: [["host", r.host], ["accept", "*/*"]], status: r.requestStatus, timestamp: r.timestamp, client: r.client },
        response: r.status === null ? null : { requestId: r.id, status: r.status, headers: [["content-type", "application/json"]], body: bytes(body), responseTools: [], timestamp: r.timestamp },
        requestTools: [],
        responseTools: [],
        httpVersion: "HTTP/1.1",
      };
    },
    clear_requests: () => ((rows.length = 0), by_host.clear(), emit("proxy:cleared", null), null),
    remove_requests: (a) => {
      const gone = new Set(a.ids);
      for (let i = rows.length - 1; i >= 0; i--) if (gone.has(rows[i].id)) rows.splice(i, 1);
      emit("proxy:requests-removed", a.ids);
      return null;
    },
  };
  window.__CORVANE__ = {
    invoke(cmd, args) {
      const h = answers[cmd];
      if (!h) return Promise.reject({ type: "internal", message: `the stand-in engine has no ${cmd}` });
      try {
        return Promise.resolve(h(args ?? {}));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  };
  if (opts.rate > 0) {
    // Arrivals spread over the second in 10 ms ticks, as a busy proxy delivers them.
    const per_tick = opts.rate / 100;
    let owed = 0;
    setInterval(() => {
      owed += per_tick;
      for (; owed >= 1; owed--) {
        const r = make(next_id++);
        rows.push(r);
        index_row(r);
        emit("proxy:request", { ...r, status: null, contentType: null, duration: null, requestStatus: "pending" });
        if (r.status !== null)
          emit("proxy:response", {
            requestId: r.id,
            status: r.status,
            headers: [["content-type", r.contentType ?? "text/plain"]],
            timestamp: new Date(Date.parse(r.timestamp) + r.duration).toISOString(),
            responseTools: [],
            bodySize: r.responseSize,
          });
      }
    }, 10);
  }
  window.__bench_engine = { rows, filter_ms: 0 };
}
