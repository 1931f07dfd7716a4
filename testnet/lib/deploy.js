// Deploys the USDG token and the market to a running dev chain, funds the test accounts and
// returns the deployment: everything a node or a test needs to reach the market.
import {
  ContractFactory,
  HDNodeWallet,
  Interface,
  JsonRpcProvider,
  Mnemonic,
  Network,
  Wallet,
  parseEther,
  toQuantity,
} from "ethers";

import { loadArtifacts } from "./artifacts.js";

export const CHAIN_ID = 412346;

// anvil's own development mnemonic: its accounts are public test accounts, never real funds.
export const DEFAULT_MNEMONIC = "test test test test test test test test test test test junk";

export const DEFAULTS = {
  accounts: 10,
  periodLen: 300,
  windowLen: 120,
  retrievalDeadline: 180,
  retrievalCooldown: 180,
  usdgPerAccount: 1_000_000n * 10n ** 6n,
  ethPerFundedAddress: parseEther("100"),
};

// How the market checks storage proofs, by the name a deployment gives it ("verifier_kind"): the
// prover's mock proof, or the shard leaves that the period's seed picks with their multiproofs.
export const VERIFIER_KINDS = { mock: 0, "shard-leaves": 1 };

/// The provider of a dev chain: a fixed network (no detection round-trips) and fast polling,
/// since anvil mines every transaction at once.
export function devProvider(rpcUrl) {
  return new JsonRpcProvider(rpcUrl, Network.from(CHAIN_ID), { staticNetwork: true, pollingInterval: 20, cacheTimeout: -1 });
}

/// The dev accounts derived from `mnemonic` along the path anvil uses, in anvil's order.
export function devWallets(mnemonic, count, provider = null) {
  // The seed is stretched once for the parent node; each account is one cheap derivation below it.
  const parent = HDNodeWallet.fromMnemonic(Mnemonic.fromPhrase(mnemonic), "m/44'/60'/0'/0");
  const wallets = [];
  for (let i = 0; i < count; i++) wallets.push(new Wallet(parent.deriveChild(i).privateKey, provider));
  return wallets;
}

/// One JSON-RPC call; an error answer becomes an exception carrying the node's message.
export async function rpcCall(rpcUrl, method, params = []) {
  const response = await fetch(rpcUrl, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
  });
  const body = await response.json();
  if (body.error) throw new Error(`${method}: ${body.error.message}`);
  return body.result;
}

// anvil unlocks its dev accounts and mines each transaction as it arrives, so a deployment step
// is one eth_sendTransaction and a short wait for its receipt.
async function transact(rpcUrl, transaction) {
  const hash = await rpcCall(rpcUrl, "eth_sendTransaction", [transaction]);
  for (let attempt = 0; attempt < 1000; attempt++) {
    const receipt = await rpcCall(rpcUrl, "eth_getTransactionReceipt", [hash]);
    if (receipt) {
      if (receipt.status !== "0x1") throw new Error(`transaction ${hash} reverted`);
      return receipt;
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  throw new Error(`transaction ${hash} was not mined`);
}

/// Deploys and funds. Account 0 deploys and is the market's admin (the only caller of its test
/// knobs); every account and every address of `fund` receives USDG, the `fund` addresses ETH too.
/// The chain must be anvil started with the same mnemonic and number of accounts.
export async function deploy({
  rpcUrl,
  mnemonic = DEFAULT_MNEMONIC,
  accounts = DEFAULTS.accounts,
  periodLen = DEFAULTS.periodLen,
  windowLen = DEFAULTS.windowLen,
  retrievalDeadline = DEFAULTS.retrievalDeadline,
  retrievalCooldown = DEFAULTS.retrievalCooldown,
  verifier = "mock",
  fund = [],
}) {
  if (!Object.hasOwn(VERIFIER_KINDS, verifier)) throw new Error(`no verifier kind "${verifier}"`);
  const reported = BigInt(await rpcCall(rpcUrl, "eth_chainId"));
  if (reported !== BigInt(CHAIN_ID)) throw new Error(`the chain at ${rpcUrl} has chain id ${reported}, not ${CHAIN_ID}`);

  const artifacts = loadArtifacts();
  const wallets = devWallets(mnemonic, accounts);
  const admin = wallets[0].address;

  const usdgFactory = new ContractFactory(artifacts.Usdg.abi, artifacts.Usdg.bytecode);
  const usdgDeployed = await transact(rpcUrl, { from: admin, data: (await usdgFactory.getDeployTransaction()).data });
  const usdg = usdgDeployed.contractAddress;
  const marketFactory = new ContractFactory(artifacts.Market.abi, artifacts.Market.bytecode);
  const marketCreation = await marketFactory.getDeployTransaction(
    usdg,
    periodLen,
    windowLen,
    retrievalDeadline,
    retrievalCooldown,
  );
  const marketDeployed = await transact(rpcUrl, { from: admin, data: marketCreation.data });
  const market = marketDeployed.contractAddress;
  const marketCalls = new Interface(artifacts.Market.abi);
  if (VERIFIER_KINDS[verifier] !== VERIFIER_KINDS.mock) {
    const data = marketCalls.encodeFunctionData("setVerifierKind", [VERIFIER_KINDS[verifier]]);
    await transact(rpcUrl, { from: admin, to: market, data });
  }

  const token = new Interface(artifacts.Usdg.abi);
  const mint = (to) => transact(rpcUrl, { from: admin, to: usdg, data: token.encodeFunctionData("mint", [to, DEFAULTS.usdgPerAccount]) });
  for (const wallet of wallets) await mint(wallet.address);
  for (const address of fund) {
    await transact(rpcUrl, { from: admin, to: address, value: toQuantity(DEFAULTS.ethPerFundedAddress) });
    await mint(address);
  }

  const genesisCall = marketCalls.encodeFunctionData("genesis");
  const genesis = BigInt(await rpcCall(rpcUrl, "eth_call", [{ to: market, data: genesisCall }, "latest"]));
  return {
    chain_id: CHAIN_ID,
    rpc_url: rpcUrl,
    market: market.toLowerCase(),
    usdg: usdg.toLowerCase(),
    start_block: Number(BigInt(marketDeployed.blockNumber)),
    genesis: Number(genesis),
    period_len: periodLen,
    window_len: windowLen,
    retrieval_deadline: retrievalDeadline,
    retrieval_cooldown: retrievalCooldown,
    verifier_kind: verifier,
    admin: admin.toLowerCase(),
    accounts: wallets.map((wallet) => ({ address: wallet.address.toLowerCase(), private_key: wallet.privateKey })),
  };
}
