import { defineConfig } from "vitest/config";

// The end-to-end tests: each file starts its own test host (engine, dispatcher and the built page)
// and drives Debian's headless Chromium against it. Run after the build: `npm run e2e`.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/tests/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Each file has a browser and an engine of its own; two at a time keep a 2-core machine responsive.
    maxWorkers: 2,
    minWorkers: 1,
  },
});
