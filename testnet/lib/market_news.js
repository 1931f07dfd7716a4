// What happens on the world's market, told as it happens: orders placed, slots matched, proofs
// accepted, and what goes wrong: checks missed and their penalties, retrieval challenges opened and
// answered. The world prints it so that a newcomer sees the market work behind the window.
import { Interface, formatUnits } from "ethers";

import { loadArtifacts } from "./artifacts.js";
import { rpcCall } from "./deploy.js";

const POLL_MS = 3_000;
const EVENTS = ["OrderPlaced", "SlotMatched", "ProofAccepted", "Slashed", "RetrievalOpened", "RetrievalAnswered"];
// The causes of a miss, by the number the market gives them.
const MISSED = ["its proof", "a retrieval challenge"];
const usdg = (amount) => `${formatUnits(amount, 6)} USDG`;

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
    Slashed: ({ orderId, slot, provider, owner, period, missNumber, cause, amountToOwner, refundToOwner }) =>
      `order ${orderId}: slot ${slot}'s ${who(provider)} missed ${MISSED[Number(cause)] ?? `a check (cause ${cause})`} ` +
      `for period ${period}, miss ${missNumber}${Number(missNumber) >= 2 ? ", which ends the slot" : ""}: ` +
      `${usdg(amountToOwner)} of its collateral and ${usdg(refundToOwner)} refunded go to ${who(owner)}`,
    RetrievalOpened: ({ challengeId, orderId, provider, slot, deadline }) =>
      `order ${orderId}: retrieval challenge ${challengeId} opened against slot ${slot}'s ${who(provider)}, ` +
      `due by ${new Date(Number(deadline) * 1000).toISOString()}`,
    RetrievalAnswered: ({ challengeId }) => `retrieval challenge ${challengeId} answered`,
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
