import { defineConfig } from "vitest/config";
import { kDeadlineMs, kTestTimeoutMs } from "./e2e/deadline";

// The end-to-end tests: each file starts its own test host (engine, dispatcher and the built page)
// and drives Debian's headless Chromium against it. Run after the build: `npm run e2e`.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/tests/**/*.test.ts"],
    // The harness's deadline for one condition; a test waits on many in turn.
    testTimeout: kTestTimeoutMs,
    hookTimeout: kTestTimeoutMs,
    expect: { poll: { timeout: kDeadlineMs, interval: 50 } },
    // Each file has a browser and an engine of its own; two at a time keep a 2-core machine responsive.
    maxWorkers: 2,
    minWorkers: 1,
  },
});
