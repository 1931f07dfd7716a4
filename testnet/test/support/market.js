// The usual way into a test: a provider with an offer, an owner with an order of three shards,
// and (when asked) the provider matched to a slot with a correct proof of its check leaves.
import { MaxUint256 } from "ethers";

import { checkLeafIndices, multiproof, randomShard } from "./shards.js";
import { sendAndDecode } from "./world.js";

export const LEAVES_PER_SHARD = 40;
export const SHARD_BYTES = LEAVES_PER_SHARD * 32;
// With a 300-second period and 20 periods: checks every 2 periods, 10 checks, 1000 per check.
export const ORDER = { price: 3_375_000_000_000_000n, duration: 20n, k: 1 };
export const PER_CHECK = 1000n;
export const CHECKS = 10n;
export const STEP = 2n;

export const OFFER = {
  price: ORDER.price,
  capacityBytes: 1_000_000n,
  maxDuration: 1_000n,
  toleranceBps: 0,
  autoMatch: true,
  endpoint: '{"id":"provider-node"}',
};

export function roles(world) {
  return { owner: world.wallets[1], provider: world.wallets[2], other: world.wallets[3] };
}

export async function postOffer(world, provider, terms = {}) {
  const offer = { ...OFFER, ...terms };
  return sendAndDecode(
    world.market,
    world.market
      .connect(provider)
      .postOffer(offer.price, offer.capacityBytes, offer.maxDuration, offer.toleranceBps, offer.autoMatch, offer.endpoint),
  );
}

export async function approveMarket(world, wallet) {
  await (await world.usdg.connect(wallet).approve(world.deployment.market, MaxUint256)).wait();
}

/// Places an order of 3k random shards; returns the order id, its shards and its events.
export async function placeOrder(world, owner, terms = {}) {
  const order = { ...ORDER, ...terms };
  const shards = [];
  for (let i = 0; i < order.k * 3; i++) shards.push(randomShard(LEAVES_PER_SHARD));
  const placed = await sendAndDecode(
    world.market,
    world.market.connect(owner).placeOrder(
      order.price,
      order.duration,
      SHARD_BYTES,
      order.k,
      shards.map((shard) => shard.root),
      shards.map((shard) => shard.leafCount),
      "0xc0ffee",
    ),
  );
  const event = placed.events.find((e) => e.name === "OrderPlaced");
  return { orderId: event.args.orderId, shards, events: placed.events };
}

/// The match call of a slot as a provider that holds `shard` builds it from the latest block.
export async function matchCall(world, orderId, slot, shard) {
  const block = await world.provider.getBlock("latest");
  const indices = checkLeafIndices(block.hash, orderId, slot, shard.leafCount);
  const { leaves, nodes } = multiproof(shard, indices);
  const order = await world.market.getOrder(orderId);
  return { orderId, slot, collateral: order.perCheck * order.checks, blockNumber: block.number, leaves, proof: nodes };
}

export async function sendMatch(world, provider, call) {
  return sendAndDecode(
    world.market,
    world.market
      .connect(provider)
      .matchSlot(call.orderId, call.slot, call.collateral, call.blockNumber, call.leaves, call.proof),
  );
}

/// An order whose slot 0 is matched to the provider; returns what the tests need of it.
export async function matchedOrder(world, terms = {}) {
  const { owner, provider } = roles(world);
  await postOffer(world, provider);
  await approveMarket(world, owner);
  await approveMarket(world, provider);
  const { orderId, shards } = await placeOrder(world, owner, terms);
  const matched = await sendMatch(world, provider, await matchCall(world, orderId, 0, shards[0]));
  const event = matched.events.find((e) => e.name === "SlotMatched");
  return { owner, provider, orderId, shards, firstPeriod: event.args.firstPeriod };
}
