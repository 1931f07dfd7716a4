// Starts anvil (the binary that ships inside the @foundry-rs/anvil-linux-amd64 package) on
// 127.0.0.1 with the dev chain id, waits until it answers, and stops it by its process id.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { dirname, join } from "node:path";

import { CHAIN_ID, DEFAULTS, DEFAULT_MNEMONIC } from "./deploy.js";

const HOST = "127.0.0.1";
const READY_TIMEOUT_MS = 15_000;
const STOP_TIMEOUT_MS = 3_000;
const FREE_PORT_ATTEMPTS = 5;

export function anvilPath() {
  const manifest = createRequire(import.meta.url).resolve("@foundry-rs/anvil-linux-amd64/package.json");
  return join(dirname(manifest), "bin", "anvil");
}

/// A port on 127.0.0.1 that nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, HOST, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function answers(rpcUrl) {
  try {
    const response = await fetch(rpcUrl, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "eth_chainId", params: [] }),
    });
    const body = await response.json();
    return BigInt(body.result) === BigInt(CHAIN_ID);
  } catch {
    return false;
  }
}

function launch(port, { mnemonic, accounts }) {
  const args = ["--host", HOST, "--port", String(port), "--chain-id", String(CHAIN_ID)];
  args.push("--accounts", String(accounts), "--mnemonic", mnemonic);
  const child = spawn(anvilPath(), args, { stdio: ["ignore", "pipe", "pipe"] });
  // Only the tail of anvil's output is kept, to explain a start that failed.
  let output = "";
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-4000);
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return { child, exited, output: () => output };
}

async function waitReady(rpcUrl, exited) {
  let gone = null;
  exited.then((status) => {
    gone = status;
  });
  const until = Date.now() + READY_TIMEOUT_MS;
  while (Date.now() < until) {
    if (gone) return false;
    if (await answers(rpcUrl)) return true;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return false;
}

/// Starts the chain on `port`, or on a free port when none is given, and resolves once its RPC
/// answers. The result's `stop()` ends anvil by its pid and resolves when it has exited.
export async function startChain({ port, mnemonic = DEFAULT_MNEMONIC, accounts = DEFAULTS.accounts } = {}) {
  const attempts = port === undefined ? FREE_PORT_ATTEMPTS : 1;
  let failure = "";
  for (let attempt = 0; attempt < attempts; attempt++) {
    const chosen = port ?? (await freePort());
    const rpcUrl = `http://${HOST}:${chosen}`;
    const run = launch(chosen, { mnemonic, accounts });
    if (await waitReady(rpcUrl, run.exited)) {
      return { rpcUrl, port: chosen, pid: run.child.pid, exited: run.exited, stop: () => stopProcess(run) };
    }
    await stopProcess(run);
    // A free port can be taken between the probe and anvil's bind: try another one.
    failure = run.output();
  }
  throw new Error(`anvil did not start on ${HOST}${port === undefined ? "" : `:${port}`}:\n${failure}`);
}

async function stopProcess({ child, exited }) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  process.kill(child.pid, "SIGTERM");
  const timer = setTimeout(() => {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, "SIGKILL");
  }, STOP_TIMEOUT_MS);
  await exited;
  clearTimeout(timer);
}
