// What happens on the world's market, told as it happens: orders placed, slots matched, proofs
// accepted. The world prints it so that a newcomer sees the market work behind the window.
import { Interface } from "ethers";

import { loadArtifacts } from "./artifacts.js";
import { rpcCall } from "./deploy.js";

const POLL_MS = 3_000;
const EVENTS = ["OrderPlaced", "SlotMatched", "ProofAccepted"];

/// Watches the market of `deployment` from its start block; `say(text)` hears each event and
/// `nameOf(address)` names an address (or answers null). Answers {name, stop}.
export function watchMarket(deployment, say, nameOf = () => null) {
  const market = new Interface(loadArtifacts().Market.abi);
  const topics = [EVENTS.map((name) => market.getEvent(name).topicHash)];
  const who = (address) => {
    const lower = address.toLowerCase();
    const name = nameOf(lower);
    return name ? `${name} (${lower})` : lower;
  };
  const tell = {
    OrderPlaced: ({ orderId, owner, n }) => `order ${orderId} placed by ${who(owner)}: ${n} slots`,
    SlotMatched: ({ orderId, slot, provider, firstPeriod }) =>
      `order ${orderId}: slot ${slot} matched by ${who(provider)}; its checks start in period ${firstPeriod}`,
    ProofAccepted: ({ owner, provider, period }) => `period ${period}: the proof of ${who(provider)} for ${who(owner)} accepted`,
  };
  let from = deployment.start_block;
  let stopped = false;
  let timer = null;
  const poll = async () => {
    try {
      const head = Number(await rpcCall(deployment.rpc_url, "eth_blockNumber"));
      if (head >= from) {
        const range = { address: deployment.market, fromBlock: `0x${from.toString(16)}`, toBlock: `0x${head.toString(16)}`, topics };
        for (const log of await rpcCall(deployment.rpc_url, "eth_getLogs", [range])) {
          const parsed = market.parseLog(log);
          if (parsed && !stopped) say(tell[parsed.name](parsed.args));
        }
        from = head + 1;
      }
    } catch {
      // The chain is going or busy: the next poll asks again from the same block.
    }
    if (!stopped) timer = setTimeout(poll, POLL_MS);
  };
  timer = setTimeout(poll, POLL_MS);
  return {
    name: "the market watch",
    stop: async () => {
      stopped = true;
      clearTimeout(timer);
    },
  };
}
