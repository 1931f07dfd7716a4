// The build the program embeds holds neither the simulated node nor its sample world: both are for
// the development server and the tests. The gallery build, which keeps them, shows that the
// markers survive bundling, so their absence from the production build means something.
import { execFile } from "node:child_process";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { MARKET_ADDRESS, sampleFiles, sampleUploads } from "../../src/lib/mock/sample";

const ui = resolve(import.meta.dirname, "../..");

// Only the simulated node has these: the window property of its call log and records of its world.
const MARKERS = ["__vortanMockCalls", MARKET_ADDRESS, sampleFiles()[0]!.name, sampleUploads()[0]!.name];

let scratch: string;

// Builds as ui/CMakeLists.txt does, in a child with the environment of a plain build: Vitest's own
// variables (NODE_ENV=test among them) would change what Vite emits.
async function build(mode: string): Promise<string> {
  const out = join(scratch, mode);
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([name]) => name !== "NODE_ENV" && name !== "TEST" && !name.startsWith("VITEST")),
  );
  await promisify(execFile)(
    process.execPath,
    ["node_modules/vite/bin/vite.js", "build", "--mode", mode, "--outDir", out, "--emptyOutDir", "--logLevel", "warn"],
    { cwd: ui, env },
  );
  return out;
}

// Every marker found, as "marker in file", over every script the build emitted.
async function markersIn(out: string): Promise<string[]> {
  const files = (await readdir(out, { recursive: true })).filter((file) => file.endsWith(".js"));
  expect(files.length).toBeGreaterThan(0);
  const found: string[] = [];
  for (const file of files) {
    const text = await readFile(join(out, file), "utf8");
    for (const marker of MARKERS) if (text.includes(marker)) found.push(`${marker} in ${file}`);
  }
  return found;
}

let production: string;
let gallery: string;

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), "vortan-ui-"));
  [production, gallery] = await Promise.all([build("production"), build("gallery")]);
}, 120_000);

afterAll(async () => {
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

describe("the production build", () => {
  it("holds no trace of the simulated node or its sample world", async () => {
    expect(await markersIn(production)).toEqual([]);
  });

  it("is told apart by markers that the gallery build, which keeps the simulated node, holds", async () => {
    const found = await markersIn(gallery);
    for (const marker of MARKERS) expect(found.some((entry) => entry.startsWith(`${marker} in `)), marker).toBe(true);
  });
});
