// Starts anvil (the binary that ships inside the @foundry-rs/anvil-linux-amd64 package) on
// 127.0.0.1 with the dev chain id, waits until it answers, and stops it by its process id.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";

import { CHAIN_ID, DEFAULTS, DEFAULT_MNEMONIC } from "./deploy.js";
import { stopProcess } from "./process.js";

const HOST = "127.0.0.1";
const READY_TIMEOUT_MS = 15_000;

export function anvilPath() {
  const manifest = createRequire(import.meta.url).resolve("@foundry-rs/anvil-linux-amd64/package.json");
  return join(dirname(manifest), "bin", "anvil");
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

// Port 0 lets anvil bind a port the system picks, so two chains started side by side can never
// share one; anvil names the port it got on its "Listening on" line.
function launch(port, { mnemonic, accounts, detached }) {
  const args = ["--host", HOST, "--port", String(port ?? 0), "--chain-id", String(CHAIN_ID)];
  args.push("--accounts", String(accounts), "--mnemonic", mnemonic);
  const child = spawn(anvilPath(), args, { stdio: ["ignore", "pipe", "pipe"], detached });
  // Only the tail of anvil's output is kept, to explain a start that failed.
  let output = "";
  let reportPort;
  const listening = new Promise((resolve) => {
    reportPort = resolve;
  });
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-4000);
    const found = /Listening on 127\.0\.0\.1:(\d+)/.exec(output);
    if (found) reportPort(Number(found[1]));
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return { child, exited, listening, output: () => output };
}

// The port anvil bound, once its RPC answers there; null when it exits or does not come up in time.
async function waitReady(run) {
  let gone = false;
  run.exited.then(() => {
    gone = true;
  });
  const until = Date.now() + READY_TIMEOUT_MS;
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), READY_TIMEOUT_MS);
  });
  try {
    const port = await Promise.race([run.listening, run.exited.then(() => null), timeout]);
    if (port === null) return null;
    const rpcUrl = `http://${HOST}:${port}`;
    while (Date.now() < until) {
      if (gone) return null;
      if (await answers(rpcUrl)) return port;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/// Starts the chain on `port`, or on a port the system picks when none is given, and resolves once
/// its RPC answers. The result's `stop()` ends anvil by its pid and resolves when it has exited.
/// `detached` starts anvil in a process group of its own, so that the terminal's Ctrl-C reaches only
/// the program that started it, which then stops the chain when it chooses.
export async function startChain({ port, mnemonic = DEFAULT_MNEMONIC, accounts = DEFAULTS.accounts, detached = false } = {}) {
  const run = launch(port, { mnemonic, accounts, detached });
  const bound = await waitReady(run);
  if (bound === null || (port !== undefined && bound !== port)) {
    await stopProcess(run);
    throw new Error(`anvil did not start on ${HOST}${port === undefined ? "" : `:${port}`}:\n${run.output()}`);
  }
  return { rpcUrl: `http://${HOST}:${bound}`, port: bound, pid: run.child.pid, exited: run.exited, stop: () => stopProcess(run) };
}
