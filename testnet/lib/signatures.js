// Personal-message signatures and the EIP-712 speed receipt made and checked by ethers, for the
// node's interoperability tests. Test keys only. Prints one JSON line.
//
//   node lib/signatures.js sign-message KEY MESSAGE                 -> {"signature"}
//   node lib/signatures.js recover-message MESSAGE SIGNATURE        -> {"address"}
//   node lib/signatures.js receipt-digest CHAIN MARKET OWNER PROVIDER PERIOD STEP POINTS -> {"digest"}
//   node lib/signatures.js recover-receipt CHAIN MARKET OWNER PROVIDER PERIOD STEP POINTS SIGNATURE -> {"address"}
//   node lib/signatures.js check-leaves SEED ORDER SLOT LEAVES      -> {"indices"} (decimal texts)
//   node lib/signatures.js dataset-digest ROOT:NUMBER...            -> {"digest"}
import { TypedDataEncoder, Wallet, solidityPackedKeccak256, verifyMessage, verifyTypedData } from "ethers";

const [command, ...args] = process.argv.slice(2);

const receiptTypes = {
  SpeedReceipt: [
    { name: "owner", type: "address" },
    { name: "provider", type: "address" },
    { name: "period", type: "uint64" },
    { name: "step", type: "uint64" },
    { name: "points", type: "uint64" },
  ],
};

function receipt(chainId, market, owner, provider, period, step, points) {
  return {
    domain: { name: "Vortan", version: "1", chainId: BigInt(chainId), verifyingContract: market },
    value: { owner, provider, period: BigInt(period), step: BigInt(step), points: BigInt(points) },
  };
}

let result;
if (command === "sign-message") {
  result = { signature: new Wallet(args[0]).signMessageSync(args[1]) };
} else if (command === "recover-message") {
  result = { address: verifyMessage(args[0], args[1]).toLowerCase() };
} else if (command === "receipt-digest") {
  const { domain, value } = receipt(...args);
  result = { digest: TypedDataEncoder.hash(domain, receiptTypes, value) };
} else if (command === "recover-receipt") {
  const { domain, value } = receipt(...args.slice(0, 7));
  result = { address: verifyTypedData(domain, receiptTypes, value, args[7]).toLowerCase() };
} else if (command === "check-leaves") {
  const [seed, order, slot, leaves] = args;
  const modulus = BigInt(leaves) === 0n ? 1n : BigInt(leaves);
  const picked = new Set();
  for (let draw = 0; draw < 8; draw++) {
    const hash = solidityPackedKeccak256(["bytes32", "uint64", "uint32", "uint32"], [seed, order, slot, draw]);
    picked.add(BigInt(hash) % modulus);
  }
  result = { indices: [...picked].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).map(String) };
} else if (command === "dataset-digest") {
  const records = args.map((pair) => pair.split(":"));
  result = {
    digest: solidityPackedKeccak256(records.flatMap(() => ["bytes32", "uint64"]), records.flat()),
  };
} else {
  console.error(`unknown command ${command}`);
  process.exit(2);
}
console.log(JSON.stringify(result));
