/// <reference types="vitest/config" />
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// What About names: the program's version, as the build of the engine takes it from the root
// CMakeLists.txt, and this build's commit and day.
function program_version(): string {
  const m = /project\(corvane VERSION ([0-9.]+)/.exec(
    readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8"),
  );
  return m ? m[1]! : "unknown";
}
function build_id(): string {
  let commit = "";
  try {
    commit = execFileSync("git", ["rev-parse", "--short=10", "HEAD"], {
      cwd: new URL(".", import.meta.url),
      encoding: "utf8",
    }).trim();
  } catch {
    // a tree without git still builds
  }
  const day = new Date().toISOString().slice(0, 10);
  return commit ? `${commit} (${day})` : day;
}

// The built page goes to ../dist, the folder the desktop program embeds; the dev server is the
// program's dev-server mode and answers on loopback only.
export default defineConfig({
  plugins: [react()],
  base: "/",
  define: {
    __CORVANE_VERSION__: JSON.stringify(program_version()),
    __CORVANE_BUILD__: JSON.stringify(build_id()),
  },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    target: "es2022",
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: {
    // Logic tests run in plain Node; a test that needs a page names jsdom in its first line.
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "scripts/**/*.test.ts"],
  },
});
