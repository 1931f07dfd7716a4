// The desktop program as a node of the local market, for the world and the tests: its
// configuration before a first start, a private virtual display (Xvfb) to run on, its control port,
// its set-up as a provider through that port, and the dev chain's funds for a wallet. Every process
// is stopped by its process id.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

import { rpcCall } from "./deploy.js";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for `probe` to give something other than undefined, for at most `ms`.
export async function eventually(probe, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      last = error;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

// A child process whose output is kept for the test's report.
export function startProcess(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  child.output = "";
  child.stdout.on("data", (chunk) => (child.output += chunk));
  child.stderr.on("data", (chunk) => (child.output += chunk));
  child.ended = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

// Kills the child by its process id and waits for its end; one already ended is left alone.
export async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGKILL");
  await child.ended;
}

// The range the system hands out for port 0, from which every listener of the tests that lets the
// system choose takes its port.
function systemPortRange() {
  try {
    const [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (Number.isInteger(low) && Number.isInteger(high)) return { low, high };
  } catch {
    // Not Linux: take the usual range.
  }
  return { low: 32768, high: 60999 };
}

function canListenOn(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

function systemChosenPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const portsHandedOut = new Set();

// A port on 127.0.0.1 that nobody holds at the time of asking, for a program that is told a number
// to listen on. A port the system chose for port 0 and let go is soon chosen again for another
// listener, which can take it before the program listens; this one lies outside the system's
// range, so that nothing which lets the system choose can take it meanwhile, and it is never handed
// out twice by this process.
export async function portToHandOut() {
  const { low, high } = systemPortRange();
  const ranges = [
    [Math.max(1024, low - 16384), low - 1],
    [high + 1, 65535],
  ].filter(([first, last]) => last - first >= 1000);
  // A system whose range leaves no room outside it: its own choice is all there is.
  if (!ranges.length) return systemChosenPort();
  for (;;) {
    const [first, last] = ranges[Math.floor(Math.random() * ranges.length)];
    const port = first + Math.floor(Math.random() * (last - first + 1));
    if (portsHandedOut.has(port) || !(await canListenOn(port))) continue;
    portsHandedOut.add(port);
    return port;
  }
}

// A virtual X display of its own: {display, stop}. No window on it reaches the user's screen.
export async function startDisplay() {
  // -noreset: a server that resets as its last client goes drops the next one, which then cannot
  // open the display; programs come and go here one after another.
  const xvfb = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  xvfb.ended = new Promise((resolve) => xvfb.once("exit", resolve));
  const display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    xvfb.once("error", (error) => reject(new Error(`Xvfb cannot start: ${error.message}`)));
    xvfb.once("exit", (code) => reject(new Error(`Xvfb stopped (${code})`)));
  });
  return { display, child: xvfb, stop: () => stopProcess(xvfb) };
}

// The prover settings of a node's configuration: the in-node mock, or the stand-in program at
// `binary` (the desktop runs it through its WSL mode, which on Linux starts it directly).
export const mockProver = { mode: "mock" };
export const standInProver = (binary) => ({ mode: "wsl", binary });

// The environment under which the stand-in gives the proof that the market of `deployment`
// checks.
export const proverEnv = (deployment) => ({ VORTAN_PROVER_KIND: deployment.verifier_kind ?? "mock" });

// A node's configuration before its first start: the deployment's chain and relay list, and
// `prover` (the mock prover unless told).
export function writeConfig(dataDir, deployment, prover = mockProver) {
  mkdirSync(dataDir, { recursive: true });
  const { rpc_url, chain_id, market, usdg, start_block, relays_url } = deployment;
  const config = {
    chain: { rpc_url, chain_id, market, usdg, start_block, poll_ms: 200 },
    roles: { renter: true, provider: false },
    network: { relays_url },
    prover,
  };
  writeFileSync(join(dataDir, "config.json"), JSON.stringify(config));
}

// A program's control port {port, token}, once its control.json is there; `node` is {name, dataDir,
// program}, and keeps what was read.
export async function controlOf(node, ms = 60000) {
  node.control ??= await eventually(
    () => {
      if (node.program.exitCode !== null || node.program.signalCode !== null) {
        throw new Error(`${node.name} stopped${node.program.output ? `: ${node.program.output}` : ""}`);
      }
      const path = join(node.dataDir, "control.json");
      return existsSync(path) ? JSON.parse(readFileSync(path, "utf8")) : undefined;
    },
    ms,
    `${node.name}'s control.json`,
  );
  return node.control;
}

// One command through the control port: its value, or an Error carrying the node's {code, message}.
export async function call(node, command, req) {
  const { port, token } = await controlOf(node);
  const started = Date.now();
  let response;
  try {
    response = await fetch(`http://127.0.0.1:${port}/api/${command}`, {
      method: "POST",
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: req === undefined ? "" : JSON.stringify(req),
    });
  } catch (error) {
    const cause = error.cause ? `: ${error.cause.code ?? ""} ${error.cause.message}` : "";
    throw new Error(`${node.name}: ${command} on port ${port} failed after ${Date.now() - started} ms${cause}`, { cause: error });
  }
  const body = await response.json();
  if (response.status !== 200) {
    throw Object.assign(new Error(`${node.name}: ${command}: ${body.code}: ${body.message}`), { answer: body });
  }
  return body;
}

// ---------------------------------------------------------------------------------- funds

export const ONE_USDG = 1_000_000n;
export const ONE_ETH = 10n ** 18n;

// The ETH a new wallet needs for its fees, given the way a faucet would.
export async function giveEth(rpcUrl, address, amount = 100n * ONE_ETH) {
  await rpcCall(rpcUrl, "anvil_setBalance", [address, `0x${amount.toString(16)}`]);
}

// USDG minted to `address` by anvil's first dev account (the test token lets anyone mint).
export async function giveUsdg(deployment, address, amount) {
  const rpc = (method, params) => rpcCall(deployment.rpc_url, method, params);
  const [from] = await rpc("eth_accounts", []);
  const word = (value) => value.toString(16).padStart(64, "0");
  // mint(address,uint256)
  const data = `0x40c10f19${word(BigInt(address))}${word(amount)}`;
  const hash = await rpc("eth_sendTransaction", [{ from, to: deployment.usdg, data }]);
  const receipt = await eventually(async () => (await rpc("eth_getTransactionReceipt", [hash])) ?? undefined, 10000, "the mint");
  if (receipt.status !== "0x1") throw new Error(`the mint of USDG to ${address} was reverted`);
}

// ------------------------------------------------------------------------------- providers

export const PASSWORD = "a long enough password";

export const OFFER = {
  price: "1000",
  capacity_bytes: 64 * 1024 * 1024,
  max_duration: 200_000,
  tolerance_bps: 0,
  auto_match: true,
};

// A provider's set-up through its control port, as a user would do it in the window: a wallet, ETH
// for fees and USDG for collateral, a storage folder under `provider.disk`, the offer, hosting
// on. Answers the hosting state; `provider` keeps its address.
export async function setUpProvider(provider, deployment, offer = OFFER) {
  const { address } = await call(provider, "create_wallet", { password: PASSWORD });
  if (!/^0x[0-9a-f]{40}$/.test(address)) throw new Error(`${provider.name}: a wallet address "${address}"`);
  provider.address = address;
  await giveEth(deployment.rpc_url, address);
  await call(provider, "faucet_usdg", { amount: String(1_000_000n * ONE_USDG) });
  mkdirSync(provider.disk, { recursive: true });
  const folder = await call(provider, "set_storage_location", { path: provider.disk, allocated_bytes: offer.capacity_bytes });
  if (folder.path !== join(provider.disk, "vortan-storage")) throw new Error(`${provider.name}: the storage folder ${folder.path}`);
  // The offer carries the node's peer address, which it has once the relay has taken it in.
  const posted = await eventually(
    async () => {
      try {
        return await call(provider, "post_offer", offer);
      } catch (error) {
        if (error.answer?.code === "NOT_ONBOARDED") return undefined;
        throw error;
      }
    },
    30000,
    `${provider.name}'s offer`,
  );
  if (!/^0x[0-9a-f]{64}$/.test(posted.tx_hash)) throw new Error(`${provider.name}: the offer's transaction ${posted.tx_hash}`);
  const state = await call(provider, "set_hosting_enabled", { enabled: true });
  if (state.enabled !== true || state.blockers.length !== 0 || state.offer?.price !== offer.price) {
    throw new Error(`${provider.name}: hosting is not on: ${JSON.stringify(state)}`);
  }
  return state;
}
