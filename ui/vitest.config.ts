import { defineConfig } from "vitest/config";
import { limit } from "./tests/browser/machine";

// "unit": pure modules in Node. "browser": the built interface and the kit gallery in Debian's
// Chromium, served by the program's own asset server. "contract": the simulated node against the
// desktop program on the dev chain (ctest's ui_contract, which names the built programs).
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
          // Pages answer within a second on a roomy machine, but the machine is shared: polls wait
          // longer, and every limit stretches with the cores there are (see machine.ts).
          testTimeout: limit(30_000),
          hookTimeout: limit(60_000),
          fileParallelism: false,
          expect: { poll: { timeout: limit(10_000) } },
        },
      },
      {
        extends: true,
        test: {
          name: "contract",
          include: ["tests/contract/**/*.test.ts"],
          environment: "node",
          testTimeout: limit(120_000),
          hookTimeout: limit(180_000),
        },
      },
    ],
  },
});
