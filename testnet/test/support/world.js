// A dev chain with the market deployed, for one test file: started once, reset to its freshly
// deployed state before every test through anvil's snapshots, and stopped at the end.
import { after, afterEach, before, beforeEach } from "node:test";

import { Contract, id } from "ethers";

import { loadArtifacts } from "../../lib/artifacts.js";
import { startChain } from "../../lib/chain.js";
import { deploy, devProvider, devWallets, DEFAULT_MNEMONIC } from "../../lib/deploy.js";

/// Registers the file's hooks and returns the world, filled in once `before` has run.
export function useWorld(settings = {}) {
  const world = {};
  let chain;
  let snapshot;

  before(async () => {
    chain = await startChain();
    const deployment = await deploy({ rpcUrl: chain.rpcUrl, ...settings });
    const provider = devProvider(chain.rpcUrl);
    const wallets = devWallets(DEFAULT_MNEMONIC, deployment.accounts.length, provider);
    const artifacts = loadArtifacts();
    Object.assign(world, {
      deployment,
      provider,
      wallets,
      admin: wallets[0],
      market: new Contract(deployment.market, artifacts.Market.abi, wallets[0]),
      usdg: new Contract(deployment.usdg, artifacts.Usdg.abi, wallets[0]),
      rpc: (method, params = []) => provider.send(method, params),
    });
  });

  beforeEach(async () => {
    snapshot = await world.rpc("evm_snapshot");
  });

  afterEach(async () => {
    await world.rpc("evm_revert", [snapshot]);
  });

  after(async () => {
    world.provider?.destroy();
    await chain?.stop();
  });

  return world;
}

/// Mines the next block at exactly `timestamp` (seconds).
export async function mineAt(world, timestamp) {
  await world.rpc("evm_setNextBlockTimestamp", [timestamp]);
  await world.rpc("evm_mine");
}

/// The next transaction will be mined at `timestamp`.
export async function nextBlockAt(world, timestamp) {
  await world.rpc("evm_setNextBlockTimestamp", [timestamp]);
}

export async function latestTimestamp(world) {
  return (await world.provider.getBlock("latest")).timestamp;
}

/// Sends a transaction and returns its receipt's logs decoded by `contract`, by event name.
export async function sendAndDecode(contract, promise) {
  const receipt = await (await promise).wait();
  const events = [];
  for (const log of receipt.logs) {
    const parsed = contract.interface.parseLog(log);
    if (parsed) events.push({ name: parsed.name, args: parsed.args, log });
  }
  return { receipt, events };
}

/// Resolves when `promise` fails with the parameterless custom error `name`, found by its selector
/// in the revert data or, as anvil reports refused transactions, in the error's message.
export async function revertsWith(promise, name) {
  const selector = id(`${name}()`).slice(0, 10);
  try {
    await promise;
  } catch (error) {
    const data = error.data ?? error.info?.error?.data ?? "";
    const text = `${error.message} ${error.info?.error?.message ?? ""}`;
    if ((typeof data === "string" && data.startsWith(selector)) || text.includes(selector)) return;
    throw new Error(`expected the refusal ${name} (${selector}), got: ${error.shortMessage ?? error.message}`);
  }
  throw new Error(`expected the refusal ${name}, but the call went through`);
}
