// What an end-to-end test runs against: the test host (the real engine behind the real IPC
// dispatcher, serving the built page on 127.0.0.1 with a fresh key) in a HOME of its own, and
// Debian's headless Chromium showing that page through playwright-core.
//
//   const app = await start_app();
//   await app.page.getByTestId("traffic-row").first().waitFor();
//   await poll(() => app.page.getByTestId("traffic-row").count()).toBe(2);
//   await app.close();
//
// Every wait of a test is on a condition the page or the engine reaches, and every one has the
// same deadline, kDeadlineMs (deadline.ts): a condition met returns at once, and a loaded, shared
// machine gets the time it needs. Playwright's waits take it from the browser context, `poll` and
// `until` from here.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { expect } from "vitest";
import { load_contract, type Contract } from "../scripts/engine_contract";
import { kDeadlineMs } from "./deadline";

const here = dirname(fileURLToPath(import.meta.url));

export { kDeadlineMs };

// Asks again until the assertion that follows holds, within the deadline. Inside a test only.
export function poll<T>(fn: () => T | Promise<T>, message?: string) {
  return expect.poll(fn, { timeout: kDeadlineMs, interval: 50, ...(message === undefined ? {} : { message }) });
}

// Asks again until `check` answers something, within the deadline, and returns that; for a hook
// or the harness, where `poll` cannot run.
export async function until<T>(what: string, check: () => Promise<T | undefined>): Promise<T> {
  for (const end = Date.now() + kDeadlineMs; ;) {
    const got = await check();
    if (got !== undefined) return got;
    if (Date.now() > end) throw new Error(`not within ${kDeadlineMs} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// CTest names the host it built; by hand the default build folder's is used.
export const host_binary = process.env.CORVANE_E2E_HOST ?? resolve(here, "../../build/desktop/corvane_e2e_host");
export const chromium_binary = process.env.CORVANE_CHROMIUM ?? "/usr/bin/chromium";
// What the build printed of the engine's records, beside the host it built.
const surface_file =
  process.env.CORVANE_ENGINE_SURFACE ?? resolve(dirname(host_binary), "../frontend/engine_surface.json");
let loaded_contract: Contract | null | undefined;
const engine_contract = () => (loaded_contract ??= existsSync(surface_file) ? load_contract(surface_file) : null);

// Every answer and event the pages of `context` get from the engine, checked against the record
// declared for it; `departures` lists what did not fit. Events are checked up to kEventsChecked of
// each name, so a flood of traffic costs the page nothing.
const kEventsChecked = 20;
async function watch_contract(context: BrowserContext) {
  const contract = engine_contract();
  const departures = new Set<string>();
  const pending = new Set<Promise<void>>();
  if (!contract) return { departures, settled: async () => {} };
  const note = (found: string[]) => found.slice(0, 5).forEach((d) => departures.size < 50 && departures.add(d));
  context.on("response", (response) => {
    const request = response.request();
    if (request.method() !== "POST" || !request.url().endsWith("/__corvane/invoke")) return;
    if (response.headers()["x-corvane-answer"] === "bytes") return;
    const reading = (async () => {
      const cmd = (JSON.parse(request.postData() ?? "{}") as { cmd?: string }).cmd ?? "";
      const answer = JSON.parse(await response.text()) as { ok: boolean; value: unknown };
      if (answer.ok) note(contract.answer(cmd, answer.value));
    })().catch(() => {});
    pending.add(reading);
    void reading.then(() => pending.delete(reading));
  });
  await context.exposeBinding("__corvane_heard", (_source, data: string) => {
    const { event, payload } = JSON.parse(data) as { event: string; payload: unknown };
    note(contract.event(event, payload));
  });
  await context.addInitScript((most) => {
    const Real = window.EventSource;
    const heard = new Map<string, number>();
    const report = (window as unknown as { __corvane_heard: (data: string) => void }).__corvane_heard;
    class Checked extends Real {
      constructor(url: string | URL, init?: EventSourceInit) {
        super(url, init);
        this.addEventListener("message", (m: MessageEvent<string>) => {
          const name = /^\{"event":"([^"]*)"/.exec(m.data)?.[1] ?? "";
          const n = heard.get(name) ?? 0;
          if (n >= most) return;
          heard.set(name, n + 1);
          void report(m.data);
        });
      }
    }
    window.EventSource = Checked as typeof EventSource;
  }, kEventsChecked);
  return { departures, settled: () => Promise.all([...pending]).then(() => {}) };
}

export interface App {
  url: string;
  page: Page;
  context: BrowserContext;
  browser: Browser;
  home: string;
  // The host's standard error so far, for a failure's message.
  log(): string;
  // What the page threw so far ("pageerror"), in order.
  errors: readonly string[];
  // One of the host's test-only hooks (e2e_host.cpp lists them): what the engine asked of the
  // system proxy, a listener ended as a crash would, links handed over, a native menu click.
  hook<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  close(): Promise<void>;
}

export interface StartOptions {
  colorScheme?: "light" | "dark";
  // The query the page opens with, as a window of the program would ("?settings=1", ...).
  query?: string;
  viewport?: { width: number; height: number };
  // Scrollbars that take their width, as a desktop with a mouse draws them; headless Chromium
  // otherwise hides them, and a layout that fits only without them passes unseen.
  scrollbars?: boolean;
  // The host's command line (its health monitor's timing, say).
  hostArgs?: string[];
  // A HOME the caller keeps: close leaves it, so the program can be started again on the same
  // data directory, as a user quitting and reopening it would. Without it, a fresh one is made and
  // removed at close.
  home?: string;
}

interface Host {
  process: ChildProcess;
  url: string;
  hooks_key: string;
  log: () => string;
}

// The first report of a sanitizer the host was built with (ThreadSanitizer, AddressSanitizer,
// LeakSanitizer, UndefinedBehaviorSanitizer) in its standard error, cut to its head; none without.
// Such a report only prints, and the host runs on: with CORVANE_E2E_SANITIZER_REPORTS=1 a file
// whose host printed one fails at its close.
const kFailOnSanitizerReports = process.env.CORVANE_E2E_SANITIZER_REPORTS === "1";
function sanitizer_report(stderr: string): string | null {
  if (!kFailOnSanitizerReports) return null;
  const at = stderr.search(/^(WARNING: ThreadSanitizer|(==\d+==)?ERROR: (Address|Leak)Sanitizer|.*: runtime error: )/m);
  if (at < 0) return null;
  return stderr.slice(at).split("\n").slice(0, 60).join("\n");
}

function start_host(home: string, args: string[]): Promise<Host> {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(host_binary, args, {
      env: { ...process.env, HOME: home, NO_COLOR: "1" },
      stdio: ["pipe", "pipe", "pipe"],
    });
    let stderr = "";
    child.stderr!.on("data", (d) => (stderr += d));
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`the test host ended (${code}) before it listened:\n${stderr}`)));
    const late = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the test host did not listen within ${kDeadlineMs} ms:\n${stderr}`));
    }, kDeadlineMs);
    const lines = createInterface({ input: child.stdout! });
    let hooks_key = "";
    lines.on("line", (line) => {
      const key = /^hooks key (\S+)$/.exec(line);
      if (key) hooks_key = key[1]!;
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (m) {
        clearTimeout(late);
        resolvePromise({ process: child, url: m[1]!, hooks_key, log: () => stderr });
      }
    });
  });
}

export async function start_app(options: StartOptions = {}): Promise<App> {
  const home = options.home ?? mkdtempSync(join(tmpdir(), "corvane-e2e-"));
  const host = await start_host(home, options.hostArgs ?? []);
  const browser = await chromium.launch({
    executablePath: chromium_binary,
    headless: true,
    timeout: kDeadlineMs,
    // Root in CI has no user namespace for the sandbox; the page is our own, on loopback.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    ...(options.scrollbars ? { ignoreDefaultArgs: ["--hide-scrollbars"] } : {}),
  });
  const context = await browser.newContext({
    colorScheme: options.colorScheme ?? "light",
    viewport: options.viewport ?? { width: 1400, height: 900 },
  });
  // Every wait, click and navigation of every page of this context.
  context.setDefaultTimeout(kDeadlineMs);
  const contract = await watch_contract(context);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(host.url + (options.query ?? ""));
  return {
    url: host.url,
    page,
    context,
    browser,
    home,
    errors,
    log: () => host.log() + (errors.length ? `\npage errors:\n${errors.join("\n")}` : ""),
    async hook<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
      const r = await fetch(host.url + "__corvane/host", {
        method: "POST",
        body: JSON.stringify({ key: host.hooks_key, hook: name, args }),
      });
      const answer = (await r.json()) as { ok: boolean; value: unknown };
      if (!answer.ok) throw new Error(`the host's hook ${name} refused: ${String(answer.value)}`);
      return answer.value as T;
    },
    async close() {
      await contract.settled();
      await browser.close().catch(() => {});
      // "close": its standard error read to the end, where a sanitizer reports at exit.
      const ended = new Promise((r) => host.process.once("close", r));
      host.process.kill("SIGTERM");
      await ended;
      if (options.home === undefined) rmSync(home, { recursive: true, force: true });
      const report = sanitizer_report(host.log());
      if (report) throw new Error(`the test host's sanitizer reported:\n${report}`);
      if (contract.departures.size > 0)
        throw new Error(
          `the engine sent what its declared records do not say:\n  ${[...contract.departures].join("\n  ")}`,
        );
    },
  };
}

// A call of the engine from inside the page, as the page's own code makes it.
export function invoke<T = unknown>(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return page.evaluate(([c, a]) => window.__CORVANE__!.invoke(c as string, a), [cmd, args] as const) as Promise<T>;
}

interface ProxyStatus {
  isRunning: boolean;
  port: number;
}

// The proxy's port once it runs. The main window starts the proxy as it loads, so there this
// waits for that; a tool or settings window starts nothing, so there this call starts it.
export async function running_proxy_port(page: Page): Promise<number> {
  const query = new URL(page.url()).searchParams;
  if (!query.has("tool") && query.get("settings") !== "1") {
    return until("the main window starts the proxy", async () => {
      const status = await invoke<ProxyStatus>(page, "get_proxy_status");
      return status.isRunning ? status.port : undefined;
    });
  }
  const status = await invoke<ProxyStatus>(page, "get_proxy_status");
  if (status.isRunning) return status.port;
  try {
    return (await invoke<ProxyStatus>(page, "start_proxy", { port: status.port })).port;
  } catch (e) {
    // Another window of the same program started it first.
    const now = await invoke<ProxyStatus>(page, "get_proxy_status");
    if (now.isRunning) return now.port;
    throw e;
  }
}

// Puts a test's server on a free port of 127.0.0.1 and says which.
export async function listen_local(server: Server): Promise<number> {
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("the origin has no port");
  return address.port;
}

// A small origin on 127.0.0.1 that answers every request with its path.
export async function start_origin(): Promise<{ url: string; close(): Promise<void> }> {
  const server: Server = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/plain" });
    res.end(`hello from ${req.url}`);
  });
  const port = await listen_local(server);
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((r) => server.close(() => r())),
  };
}

// curl through the proxy, as a user's client would send it; its exit code, the body and stderr.
export function curl_through(proxy_port: number, url: string, ...extra: string[]) {
  return new Promise<{ code: number; body: string; stderr: string }>((r) => {
    execFile(
      "curl",
      [
        "-sS",
        "--max-time",
        String(kDeadlineMs / 1000),
        "--noproxy",
        "",
        "-x",
        `http://127.0.0.1:${proxy_port}`,
        ...extra,
        url,
      ],
      (error, stdout, stderr) => r({ code: error ? Number(error.code ?? 1) : 0, body: stdout, stderr }),
    );
  });
}
