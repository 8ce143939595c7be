import { defineConfig } from "vitest/config";

// The front end's benchmark (bench/frontend_list_bench.sh): figures printed, nothing asserted.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/bench/**/*.bench.test.ts"],
    testTimeout: 900_000,
    hookTimeout: 120_000,
    maxWorkers: 1,
    minWorkers: 1,
    reporters: ["verbose"],
    // The figures are the output.
    silent: false,
  },
});
