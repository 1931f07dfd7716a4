// ./run on a fresh clone: it builds what its world runs and starts the world at once, and what it
// builds first needs none of the tests, fuzz targets and benchmarks, which ./test builds. The
// script runs with stand-ins for cmake, ./setup and the world, which log what they are asked; the
// targets it names are then checked on a fresh configuration of this source tree, built no further.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const scratch = mkdtempSync(join(tmpdir(), "vortan-run-"));
after(() => rmSync(scratch, { recursive: true, force: true }));

// A program that appends its name and arguments to the log, one line a call, then runs `then`.
function standIn(path, name, log, then = "") {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, `#!/usr/bin/env bash\nprintf '%s\\n' "${name} $*" >> ${JSON.stringify(log)}\n${then}\n`);
  chmodSync(path, 0o755);
}

// What ./run asked for, in order, with its exit status.
function runWithStandIns() {
  const tree = join(scratch, "clone");
  const log = join(scratch, "calls.log");
  mkdirSync(tree, { recursive: true });
  copyFileSync(join(ROOT, "run"), join(tree, "run"));
  chmodSync(join(tree, "run"), 0o755);
  standIn(join(tree, "setup"), "setup", log);
  // The configure step leaves the cache that ./run reads back at its end.
  standIn(
    join(scratch, "bin", "cmake"),
    "cmake",
    log,
    `if [[ $1 == -S ]]; then mkdir -p build; for a in "$@"; do [[ $a == -DVORTAN_DEPLOYMENT=* ]] && echo "VORTAN_DEPLOYMENT:FILEPATH=\${a#-DVORTAN_DEPLOYMENT=}" > build/CMakeCache.txt; done; fi`,
  );
  standIn(join(tree, "testnet", "world"), "world", log);
  const env = { ...process.env, PATH: `${join(scratch, "bin")}:${process.env.PATH}`, DISPLAY: ":0" };
  delete env.VORTAN_DATA_DIR;
  const outcome = spawnSync("bash", [join(tree, "run")], { cwd: tree, env, encoding: "utf8", timeout: 60000 });
  return { status: outcome.status, stderr: outcome.stderr, calls: readFileSync(log, "utf8").trim().split("\n") };
}

let runtimeTargets;

test("./run configures, builds the world's programs only, and starts the world right after", () => {
  const { status, stderr, calls } = runWithStandIns();
  assert.equal(status, 0, stderr);
  const builds = calls.filter((call) => call.startsWith("cmake --build"));
  assert.equal(builds.length, 1, calls.join("\n"));
  const [build] = builds;
  assert.match(build, /^cmake --build build --target \S+( \S+)*$/, "a build of named targets, never of the whole tree");
  runtimeTargets = build.replace(/^cmake --build build --target /, "").split(" ");
  assert.deepEqual(
    calls.map((call) => call.split(" ")[0] + (call.startsWith("cmake --build") ? " --build" : "")),
    ["setup", "cmake", "cmake --build", "world"],
    calls.join("\n"),
  );
  assert.match(calls.at(-1), /^world --providers 6 .* -- desktop\/launch build\/run\/deployment\.json$/);
});

test("what ./run builds first needs no step of a test, a fuzz target or a benchmark", () => {
  assert.ok(runtimeTargets, "the targets ./run names (the case before)");
  const build = join(scratch, "fresh-build");
  const configure = spawnSync(
    "cmake",
    ["-S", ROOT, "-B", build, "-G", "Ninja", `-DVORTAN_DEPLOYMENT=${join(ROOT, "desktop/deployments/local.json")}`],
    { encoding: "utf8", timeout: 120000 },
  );
  assert.equal(configure.status, 0, configure.stderr);
  // Every command that building the targets runs from an empty build folder, whether or not it is
  // up to date; nothing is built.
  const commands = (targets) => {
    const listed = spawnSync("ninja", ["-C", build, "-t", "commands", ...targets], { encoding: "utf8", maxBuffer: 1 << 28 });
    assert.equal(listed.status, 0, listed.stderr);
    return listed.stdout.trim().split("\n");
  };
  const testOnly = (command) => /\/(tests|fuzz|bench)\/|gallery/.test(command);
  const first = commands(runtimeTargets);
  const whole = commands(["all"]);
  assert.deepEqual(first.filter(testOnly), [], "a test, fuzz or benchmark step among what ./run builds before the window");
  // The check would see one: the whole build has such steps, and the program is among the first.
  assert.ok(whole.filter(testOnly).length > 0);
  assert.ok(first.length < whole.length, `${first.length} of ${whole.length} steps`);
  assert.ok(first.some((command) => /-o desktop\/vortan-desktop\b/.test(command)), "the desktop program is linked");
});
