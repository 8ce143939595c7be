// The test host run in a HOME the test keeps, so the program can be ended and started again on
// the same data directory, as a user quitting and reopening it would.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { invoke, start_app, start_origin, type App } from "../harness";

export interface Run extends App {
  // Ends the browser and the program (SIGTERM: its shutdown and final flush run); HOME stays.
  stop(): Promise<void>;
}

export function new_home(): { home: string; remove(): void } {
  const home = mkdtempSync(join(tmpdir(), "corvane-e2e-sessions-"));
  return { home, remove: () => rmSync(home, { recursive: true, force: true }) };
}

export async function run_in(home: string, options: { colorScheme?: "light" | "dark" } = {}): Promise<Run> {
  const app = await start_app({ ...options, home });
  return { ...app, stop: () => app.close() };
}

// What a describe block of restarts needs: a kept HOME, an origin, and the program run last,
// ended and cleaned up after the block.
export interface KeptHome {
  data: { home: string; remove(): void };
  origin: Awaited<ReturnType<typeof start_origin>>;
  run: Run | null;
}

export function kept_home(): KeptHome {
  const kept: KeptHome = { data: new_home(), origin: undefined as unknown as KeptHome["origin"], run: null };
  beforeAll(async () => {
    kept.origin = await start_origin();
  });
  afterAll(async () => {
    await kept.run?.stop();
    await kept.origin?.close();
    kept.data.remove();
  });
  return kept;
}

export const kSecure = "https://secure.example.test";

// The proxy decrypts the host and answers it from a map-local rule, so no origin is reached.
export async function answer_https_locally(page: Page) {
  const now = new Date().toISOString();
  await invoke(page, "add_ssl_host", {
    host: {
      id: "e2e-secure",
      host: "secure.example.test",
      enabled: true,
      targetType: "host",
      createdAt: now,
      updatedAt: now,
    },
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
