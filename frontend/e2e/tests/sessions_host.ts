// The test host run in a HOME the test keeps, so the program can be ended and started again on
// the same data directory, as a user quitting and reopening it would.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium, type Browser, type Page } from "playwright-core";
import { chromium_binary, host_binary, invoke } from "../harness";

export interface Run {
  url: string;
  page: Page;
  home: string;
  log(): string;
  // Ends the browser and the program (SIGTERM: its shutdown and final flush run); HOME stays.
  stop(): Promise<void>;
}

export function new_home(): { home: string; remove(): void } {
  const home = mkdtempSync(join(tmpdir(), "corvane-e2e-sessions-"));
  return { home, remove: () => rmSync(home, { recursive: true, force: true }) };
}

export async function run_in(home: string, options: { colorScheme?: "light" | "dark" } = {}): Promise<Run> {
  let stderr = "";
  const child: ChildProcess = spawn(host_binary, [], { env: { ...process.env, HOME: home, NO_COLOR: "1" }, stdio: ["pipe", "pipe", "pipe"] });
  child.stderr!.on("data", (d) => (stderr += d));
  const exited = new Promise<void>((r) => child.once("exit", () => r()));
  const url = await new Promise<string>((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the test host ended (${code}) before it listened:\n${stderr}`)));
    createInterface({ input: child.stdout! }).on("line", (line) => {
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (m) resolve(m[1]!);
    });
  });
  const browser: Browser = await chromium.launch({
    executablePath: chromium_binary,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const context = await browser.newContext({ colorScheme: options.colorScheme ?? "light", viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  return {
    url,
    page,
    home,
    log: () => stderr + (errors.length ? `\npage errors:\n${errors.join("\n")}` : ""),
    async stop() {
      await browser.close().catch(() => {});
      child.kill("SIGTERM");
      await exited;
    },
  };
}

export const kSecure = "https://secure.example.test";

// The proxy decrypts the host and answers it from a map-local rule, so no origin is reached.
export async function answer_https_locally(page: Page) {
  const now = new Date().toISOString();
  await invoke(page, "add_ssl_host", {
    host: { id: "e2e-secure", host: "secure.example.test", enabled: true, targetType: "host", createdAt: now, updatedAt: now },
  });
  await invoke(page, "set_map_local_enabled", { enabled: true });
  await invoke(page, "add_map_local_rule", {
    rule: {
      id: "e2e-account",
      name: "Account",
      enabled: true,
      urlPattern: `${kSecure}/*`,
      sourceType: "inline",
      statusCode: 200,
      responseHeaders: [{ name: "content-type", value: "application/json" }],
      body: '{"user":"ada","plan":"pro"}',
    },
  });
}
