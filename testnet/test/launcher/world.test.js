// testnet/world run as ./run runs it, with a stand-in program: the world it starts answers where
// the deployment it writes says, the program's exit code is passed on, and when it ends (the
// program exits, SIGTERM, a service fails) nothing it started is left.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Interface } from "ethers";

import { loadArtifacts } from "../../lib/artifacts.js";
import { rpcCall } from "../../lib/deploy.js";
import { portToHandOut, startDisplay } from "../../lib/nodes.js";
import { listeningSockets } from "./sockets.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const LAUNCHER = resolve(HERE, "../../world");
const STAND_IN = join(HERE, "stand_in.mjs");
const RELAY = process.env.VORTAN_RELAY_BINARY ?? resolve(HERE, "../../../build/tools/relay/vortan-relay");
const DEPLOYMENT_KEYS = ["chain_id", "market", "network", "period_len", "relays_url", "rpc_url", "start_block", "usdg", "verifier_kind"];

function listenOn(port) {
  return new Promise((resolveListen, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolveListen(server));
  });
}

function close(server) {
  return new Promise((resolveClose) => server.close(() => resolveClose()));
}

// A process that has exited, reaped or not.
function gone(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").startsWith("Z");
  } catch {
    return true;
  }
}

// Every process of the world that is still alive: the launcher and whatever descends from it carry
// the mark in their environment, wherever they were reparented.
function worldProcesses(mark) {
  const alive = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let environment;
    try {
      environment = readFileSync(`/proc/${entry}/environ`, "utf8");
    } catch {
      continue;
    }
    if (environment.split("\0").includes(mark) && !gone(entry)) alive.push(Number(entry));
  }
  return alive;
}

async function until(what, check, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolveWait) => setTimeout(resolveWait, 50));
  }
}

// Starts the launcher with the stand-in in `mode`; `exited` resolves with its exit code and what
// it wrote on standard error.
function launch(folder, { chainPort, listPort, mode, code = 0, program, options = [] }) {
  const mark = `VORTAN_WORLD_TEST_MARK=${process.pid}-${randomUUID()}`;
  const deployment = join(folder, "deployment.json");
  const report = join(folder, "report.json");
  const args = [LAUNCHER, "--out", deployment, "--relay", RELAY, "--chain-port", String(chainPort), "--list-port", String(listPort)];
  args.push(...options, "--", ...(program ?? [process.execPath, STAND_IN, deployment, report, mode, String(code)]));
  const [markName, markValue] = mark.split("=");
  const env = { ...process.env, [markName]: markValue };
  const child = spawn(process.execPath, args, { stdio: ["ignore", "ignore", "pipe"], env });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk.toString();
  });
  // "close", not "exit": the last of its stderr can still be in the pipe when the process has exited.
  const exited = new Promise((resolveExit) => child.once("close", (exitCode, signal) => resolveExit({ code: exitCode, signal, stderr })));
  return { child, exited, deployment, report, mark, stderr: () => stderr };
}

async function readReport(run) {
  await until("the stand-in's report", () => existsSync(run.report) || run.child.exitCode !== null || run.child.signalCode !== null);
  // The launcher's exit code is the program's (128 and the signal's number for a program killed),
  // or 1 for a world that failed under it: it tells which of them ended first.
  const ended = `the launcher ended with ${run.child.signalCode ?? `exit code ${run.child.exitCode}`}`;
  assert.ok(existsSync(run.report), `the stand-in wrote no report (${ended}):\n${run.stderr()}`);
  return JSON.parse(readFileSync(run.report, "utf8"));
}

function portOf(url) {
  return Number(new URL(url).port);
}

// The status line that the server at `url` answers the raw `request` with; null when it closes
// the connection without one.
function statusLineOf(url, request) {
  return new Promise((resolveStatus) => {
    const socket = connect(portOf(url), "127.0.0.1", () => socket.write(request));
    let answer = "";
    socket.on("data", (chunk) => {
      answer += chunk.toString();
      if (answer.includes("\r\n")) {
        socket.destroy();
        resolveStatus(answer.slice(0, answer.indexOf("\r\n")));
      }
    });
    socket.on("close", () => resolveStatus(null));
    socket.on("error", () => {});
  });
}

// What the stand-in saw of the world: the deployment file's shape, a chain with the contracts, a
// relay list that names a relay and a signalling server that answer.
function checkWorld(report, { chainPort, listPort }) {
  const deployment = JSON.parse(report.deployment_text);
  assert.deepEqual(Object.keys(deployment), DEPLOYMENT_KEYS);
  assert.equal(report.deployment_text, `${JSON.stringify(deployment, null, 2)}\n`);
  assert.equal(deployment.chain_id, 412346);
  assert.equal(deployment.network, "local");
  assert.equal(deployment.verifier_kind, "shard-leaves");
  // The program proves as the market checks.
  assert.equal(report.prover_kind, "shard-leaves");
  assert.equal(deployment.period_len, 300);
  assert.ok(Number.isInteger(deployment.start_block) && deployment.start_block >= 0);
  for (const address of [deployment.market, deployment.usdg]) assert.match(address, /^0x[0-9a-f]{40}$/);
  assert.match(deployment.rpc_url, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.match(deployment.relays_url, /^http:\/\/127\.0\.0\.1:\d+\/relays\.json$/);
  chainPort(portOf(deployment.rpc_url));
  listPort(portOf(deployment.relays_url));

  assert.equal(BigInt(report.chain_id), 412346n);
  assert.notEqual(report.market_code, "0x");
  assert.notEqual(report.usdg_code, "0x");
  assert.equal(report.relays.version, 1);
  assert.equal(report.relays.relays.length, 1);
  const [relay] = report.relays.relays;
  assert.deepEqual(Object.keys(relay), ["region", "iroh_relay", "signal", "ice_servers"]);
  assert.match(relay.iroh_relay, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  assert.match(relay.signal, /^ws:\/\/127\.0\.0\.1:\d+\/$/);
  assert.ok(report.relay_listens, "the relay does not listen");
  assert.ok(report.signal_listens, "the signalling server does not listen");
  assert.ok(report.stdin_is_closed);
  const commands = report.children.map((child) => child.command.join(" "));
  for (const part of ["anvil", "vortan-relay", "tools/signal/server.mjs", "stand_in.mjs"]) {
    assert.equal(commands.filter((command) => command.includes(part)).length, 1, `${part} among ${commands.join("\n")}`);
  }
  return deployment;
}

// Everything the launcher started is gone once it has ended, and none of the sockets it listened
// on is still open. Whether some other process answers on those ports now says nothing about the
// world: tests beside this one take free ports too.
async function checkAllGone(run, sockets = []) {
  await until("every process of the world to end", () => worldProcesses(run.mark).length === 0, 10_000).catch(() => {
    throw new Error(`processes of the world still run: ${worldProcesses(run.mark).join(", ")}`);
  });
  // As a test beside this one may: take the chain's port as soon as the world has let it go (or
  // find that one already has).
  const stranger = sockets.length ? await listenOn(portOf(sockets[0].url)).catch(() => null) : null;
  try {
    for (const { url, inodes } of sockets) {
      const open = inodes.filter((inode) => listeningSockets(portOf(url)).includes(inode));
      assert.deepEqual(open, [], `the world's socket on ${url} is still open`);
    }
  } finally {
    if (stranger) await close(stranger);
  }
}

// Each case starts a world with the stand-in in `mode`, checks it, ends it with `end` and expects
// `exitCode`, the program sent SIGTERM when `asked`, and nothing left running. `ports`: "free"
// asks for free ports and expects them, "taken" asks for ports in use and expects others, "any"
// lets the system choose.
const endings = [
  { name: "takes the ports asked for when free and passes the program's exit code on", ports: "free", mode: "exit", code: 7, exitCode: 7 },
  {
    name: "takes free ports when the ones asked for are taken",
    ports: "taken",
    mode: "exit",
    code: 0,
    exitCode: 0,
    stderr: /could not listen on 127\.0\.0\.1:\d+ \(is the port taken\?\)[^]*could not be served on 127\.0\.0\.1:\d+ \(the port is taken\)/,
  },
  {
    name: "SIGTERM to the launcher stops the program first, then the world",
    ports: "any",
    mode: "wait",
    end: (run) => run.child.kill("SIGTERM"),
    exitCode: 0,
    stderr: /SIGTERM: stopping the program \([^)]*stand_in\.mjs[^)]*\), then [^\n]*the relay server/,
    asked: true,
  },
  {
    name: "a program that ignores SIGTERM is killed after its grace time",
    ports: "any",
    mode: "stubborn",
    end: (run) => run.child.kill("SIGINT"),
    exitCode: 128 + 9,
    stderr: /did not exit within 15 s of SIGTERM; killing it/,
    atLeastMs: 14_000,
  },
  {
    name: "a service that fails under the program takes the world down with exit code 1",
    ports: "any",
    mode: "wait",
    end: (run, report) => process.kill(report.children.find((child) => child.command[0].endsWith("vortan-relay")).pid, "SIGKILL"),
    exitCode: 1,
    stderr: /the relay server ended while the world ran, not stopped by it \(SIGKILL\)/,
    asked: true,
  },
  {
    // As `./run 2>&1 | tee log` is on Ctrl-C: the terminal ends tee with the rest, and the world's
    // output is a pipe nobody reads by the time it says it stops.
    name: "Ctrl-C with the world's output piped into a reader that is gone stops the program and the world",
    ports: "any",
    mode: "wait",
    end: (run) => {
      run.child.stderr.destroy();
      run.child.kill("SIGINT");
    },
    exitCode: 0,
    asked: true,
  },
  {
    // Any process of the machine can reach the relay list: a request target that reads as no URL
    // is refused, and the world serves on.
    name: "a request to the relay list whose target is no URL is refused and the world serves on",
    ports: "any",
    mode: "wait",
    end: async (run, report) => {
      const list = JSON.parse(report.deployment_text).relays_url;
      assert.equal(await statusLineOf(list, "GET // HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "HTTP/1.1 400 Bad Request");
      assert.equal(await statusLineOf(list, "GET /relays.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "HTTP/1.1 200 OK");
      run.child.kill("SIGTERM");
    },
    exitCode: 0,
    asked: true,
  },
];

describe("the world launcher", { concurrency: true }, () => {
  for (const { name, ports, mode, code = 0, end = () => {}, exitCode, stderr: expected, asked = false, atLeastMs = 0 } of endings) {
    test(name, async () => {
      const folder = mkdtempSync(join(tmpdir(), "vortan-world-"));
      const holders = ports === "taken" ? [await listenOn(0), await listenOn(0)] : [];
      let run;
      try {
        const wished = {
          free: async () => [await portToHandOut(), await portToHandOut()],
          taken: async () => holders.map((holder) => holder.address().port),
          any: async () => [0, 0],
        };
        const [chainPort, listPort] = await wished[ports]();
        run = launch(folder, { chainPort, listPort, mode, code });
        const report = await readReport(run);
        const expectPort = (wish) => (port) => {
          if (ports === "free") assert.equal(port, wish);
          if (ports === "taken") assert.notEqual(port, wish);
        };
        const deployment = checkWorld(report, { chainPort: expectPort(chainPort), listPort: expectPort(listPort) });
        const { sockets } = report;
        for (const { url, inodes } of sockets) assert.notDeepEqual(inodes, [], `nothing of the world listens on ${url}`);
        const ended = Date.now();
        await end(run, report);
        const { code: launcherCode, stderr } = await run.exited;
        assert.equal(launcherCode, exitCode, stderr);
        if (expected) assert.match(stderr, expected);
        assert.equal(existsSync(`${run.report}.term`), asked, "whether the program was sent SIGTERM");
        assert.ok(Date.now() - ended >= atLeastMs, "killed before its grace time");
        await checkAllGone(run, sockets);
      } finally {
        // A failed check leaves no world behind.
        if (run && run.child.exitCode === null && run.child.signalCode === null) {
          run.child.kill("SIGTERM");
          await run.exited;
        }
        await Promise.all(holders.map(close));
        rmSync(folder, { recursive: true, force: true });
      }
    });
  }

  test("a program that cannot be started ends the world with exit code 127", async () => {
    const folder = mkdtempSync(join(tmpdir(), "vortan-world-"));
    try {
      const run = launch(folder, { chainPort: 0, listPort: 0, program: [join(folder, "no-such-program")] });
      const { code, stderr } = await run.exited;
      assert.equal(code, 127, stderr);
      assert.match(stderr, /cannot start .*no-such-program: spawn .* ENOENT/);
      const urls = [...stderr.matchAll(/(?:https?|ws):\/\/127\.0\.0\.1:\d+/g)].map((found) => found[0]);
      assert.equal(new Set(urls).size, 4, stderr);
      await checkAllGone(run);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("the program's wallet gets ETH and USDG as soon as it has one, and the world says so", async () => {
    const folder = mkdtempSync(join(tmpdir(), "vortan-world-"));
    const data = join(folder, "data");
    mkdirSync(data);
    const run = launch(folder, { chainPort: 0, listPort: 0, mode: "wallet", code: data, options: ["--program-data", data] });
    try {
      const report = await readReport(run);
      const deployment = JSON.parse(report.deployment_text);
      const rpc = (method, params) => rpcCall(deployment.rpc_url, method, params);
      // No wallet yet: nothing is given.
      await new Promise((resolveWait) => setTimeout(resolveWait, 2_500));
      assert.doesNotMatch(run.stderr(), /was given/);
      const address = "0x00000000000000000000000000000000000a11ce";
      writeFileSync(join(data, "address"), address);
      await until("the world's word of the funds", () => /was given/.test(run.stderr()), 20_000);
      assert.match(run.stderr(), new RegExp(`the program's wallet ${address} was given 100 ETH for fees and 1,000,000 USDG to rent with`));
      assert.equal(BigInt(await rpc("eth_getBalance", [address, "latest"])), 100n * 10n ** 18n);
      const balanceOf = `0x70a08231${address.slice(2).padStart(64, "0")}`;
      assert.equal(BigInt(await rpc("eth_call", [{ to: deployment.usdg, data: balanceOf }, "latest"])), 1_000_000n * 10n ** 6n);
      run.child.kill("SIGTERM");
      assert.equal((await run.exited).code, 0);
      await checkAllGone(run);
    } finally {
      if (run.child.exitCode === null && run.child.signalCode === null) {
        run.child.kill("SIGTERM");
        await run.exited;
      }
      rmSync(folder, { recursive: true, force: true });
    }
  });

  // The real desktop program as the providers, on the world's own display: what ./run starts.
  const desktop = process.env.VORTAN_DESKTOP_BINARY;
  const prover = process.env.VORTAN_PROVER_BINARY;
  test("--providers starts that many programs, each hosting with an offer, and stops them with the world", { skip: !(desktop && prover) && "VORTAN_DESKTOP_BINARY and VORTAN_PROVER_BINARY name no programs", timeout: 240_000 }, async () => {
    const folder = mkdtempSync(join(tmpdir(), "vortan-world-"));
    const options = ["--providers", "2", "--providers-dir", join(folder, "providers"), "--desktop", desktop ?? "", "--prover", prover ?? ""];
    const run = launch(folder, { chainPort: 0, listPort: 0, mode: "wait", options });
    try {
      const report = await readReport(run);
      const deployment = JSON.parse(report.deployment_text);
      await until("the providers hosting", () => /2 providers are hosting/.test(run.stderr()) || run.child.exitCode !== null, 180_000);
      const hosting = /2 providers are hosting with offers on the market: (0x[0-9a-f]{40}), (0x[0-9a-f]{40})/.exec(run.stderr());
      assert.ok(hosting, run.stderr());
      const market = new Interface(loadArtifacts().Market.abi);
      for (const address of hosting.slice(1)) {
        const data = market.encodeFunctionData("getOffer", [address]);
        const offer = market.decodeFunctionResult("getOffer", await rpcCall(deployment.rpc_url, "eth_call", [{ to: deployment.market, data }, "latest"]));
        assert.equal(offer.active, true, `${address}'s offer is active`);
        assert.equal(offer.autoMatch, true);
      }
      for (const index of [0, 1]) {
        const config = JSON.parse(readFileSync(join(folder, "providers", `provider-${index}`, "data", "config.json"), "utf8"));
        assert.equal(config.prover.mode, "wsl");
        assert.equal(config.prover.binary, resolve(prover));
      }
      run.child.kill("SIGTERM");
      assert.equal((await run.exited).code, 0, run.stderr());
      await checkAllGone(run);
    } finally {
      if (run.child.exitCode === null && run.child.signalCode === null) {
        run.child.kill("SIGTERM");
        await run.exited;
      }
      rmSync(folder, { recursive: true, force: true });
    }
  });

  const badUses = [
    { name: "an unknown verifier", args: ["--out", "x.json", "--verifier", "groth", "--", "true"], message: /--verifier is one of mock, shard-leaves, not "groth"/ },
    { name: "a provider count out of range", args: ["--out", "x.json", "--providers", "65", "--", "true"], message: /--providers needs a whole number from 0 to 64, not "65"/ },
    { name: "no program", args: ["--out", "x.json"], message: /no program is given after "--"/ },
    { name: "no --out", args: ["--", "true"], message: /--out is required/ },
    { name: "a port out of range", args: ["--out", "x.json", "--chain-port", "70000", "--", "true"], message: /--chain-port needs a port number, not "70000"/ },
    { name: "a zero period", args: ["--out", "x.json", "--period-len", "0", "--", "true"], message: /--period-len needs a whole number above 0, not "0"/ },
  ];
  for (const { name, args, message } of badUses) {
    test(`refuses ${name} with its usage and exit code 2`, async () => {
      const child = spawn(process.execPath, [LAUNCHER, ...args], { stdio: ["ignore", "ignore", "pipe"] });
      let stderr = "";
      child.stderr.on("data", (chunk) => {
        stderr += chunk.toString();
      });
      const code = await new Promise((resolveExit) => child.once("close", resolveExit));
      assert.equal(code, 2);
      assert.match(stderr, message);
      assert.match(stderr, /Usage: testnet\/world --out FILE/);
    });
  }
});

// The providers' display (and the tests' ones) serve program after program: an X server that resets
// when its last client goes drops a client that connects during the reset, and such a program ends
// at its start with "cannot open the display". One short-lived client after another, each the
// display's only one, is the case.
test("a display takes each new client while the one before has just gone", async () => {
  const display = await startDisplay();
  try {
    const refused = [];
    for (let i = 0; i < 400; ++i) {
      const run = spawnSync("xdpyinfo", [], { env: { ...process.env, DISPLAY: display.display }, encoding: "utf8" });
      if (run.status !== 0) refused.push(`client ${i + 1}: ${run.stderr.trim()}`);
    }
    assert.deepEqual(refused, []);
  } finally {
    await display.stop();
  }
});
