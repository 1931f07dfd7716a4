import { defineConfig } from "vitest/config";

// "unit": pure modules in Node. "browser": the built interface and the kit gallery in Debian's
// Chromium, served by the program's own asset server.
export default defineConfig({
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  test: {
    projects: [
      {
        extends: true,
        test: { name: "unit", include: ["tests/unit/**/*.test.{ts,tsx}"], environment: "node" },
      },
      {
        extends: true,
        test: {
          name: "browser",
          include: ["tests/browser/**/*.test.ts"],
          environment: "node",
          globalSetup: ["tests/browser/global-setup.ts"],
          testTimeout: 30_000,
          hookTimeout: 60_000,
          fileParallelism: false,
          // Pages answer within a second here, but the machine is shared: polls wait longer.
          expect: { poll: { timeout: 10_000 } },
        },
      },
    ],
  },
});
