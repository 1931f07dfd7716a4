// Deployment, offers, orders and slot matching on a running dev chain.
import assert from "node:assert/strict";
import { test } from "node:test";

import { MaxUint256, zeroPadValue } from "ethers";

import {
  CHECKS,
  OFFER,
  ORDER,
  PER_CHECK,
  STEP,
  approveMarket,
  matchCall,
  matchedOrder,
  placeOrder,
  postOffer,
  roles,
  sendMatch,
} from "./support/market.js";
import { revertsWith, sendAndDecode, useWorld } from "./support/world.js";

const world = useWorld();

test("the deployment funds every account and reports the market's timing", async () => {
  const { deployment, market, usdg } = world;
  assert.equal(deployment.chain_id, 412346);
  assert.equal(Number((await world.provider.getNetwork()).chainId), 412346);
  assert.equal(await usdg.decimals(), 6n);
  for (const account of deployment.accounts) {
    assert.equal(await usdg.balanceOf(account.address), 1_000_000n * 10n ** 6n);
  }
  assert.equal(await market.genesis(), BigInt(deployment.genesis));
  assert.equal(await market.periodLen(), BigInt(deployment.period_len));
  assert.equal(await market.windowLen(), BigInt(deployment.window_len));
  assert.deepEqual([...(await market.stepTiming(1))], [120n, 180n, 180n]);
  assert.ok(deployment.start_block > 0);
});

test("a USDG transfer beyond the balance fails with the words the node recognises", async () => {
  const { owner, other } = roles(world);
  const balance = await world.usdg.balanceOf(owner.address);
  await assert.rejects(world.usdg.connect(owner).transfer(other.address, balance + 1n), /exceeds balance/);
  await (await world.usdg.connect(owner).transfer(other.address, balance)).wait();
  assert.equal(await world.usdg.balanceOf(owner.address), 0n);
});

test("an offer is posted, read back and withdrawn once", async () => {
  const { provider } = roles(world);
  const { events } = await postOffer(world, provider);
  assert.equal(events[0].name, "OfferPosted");
  assert.equal(events[0].log.topics[1], zeroPadValue(provider.address, 32).toLowerCase());
  const offer = await world.market.getOffer(provider.address);
  assert.deepEqual([...offer], [OFFER.price, OFFER.capacityBytes, OFFER.maxDuration, 0n, true, true, OFFER.endpoint]);

  const withdrawn = await sendAndDecode(world.market, world.market.connect(provider).withdrawOffer());
  assert.equal(withdrawn.events[0].name, "OfferWithdrawn");
  assert.equal((await world.market.getOffer(provider.address)).active, false);
  await revertsWith(world.market.connect(provider).withdrawOffer(), "NoOffer");
});

test("placing an order takes its whole cost, and fails without an allowance", async () => {
  const { owner } = roles(world);
  await revertsWith(placeOrder(world, owner), "TransferFailed");

  await approveMarket(world, owner);
  const before = await world.usdg.balanceOf(owner.address);
  const { orderId, events } = await placeOrder(world, owner);
  const placed = events.find((e) => e.name === "OrderPlaced").args;
  assert.equal(orderId, 1n);
  assert.deepEqual([placed.step, placed.checks, placed.k, placed.n, placed.manifest], [STEP, CHECKS, 1n, 3n, "0xc0ffee"]);
  assert.equal(before - (await world.usdg.balanceOf(owner.address)), PER_CHECK * CHECKS * 3n);

  const order = await world.market.getOrder(orderId);
  assert.equal(order.owner, owner.address);
  assert.equal(order.perCheck, PER_CHECK);
  const slot = await world.market.getSlot(orderId, 2);
  assert.equal(slot.provider, "0x0000000000000000000000000000000000000000");
  assert.equal(slot.status, 0n);
});

test("orders and slots that do not exist revert with data", async () => {
  await revertsWith(world.market.getOrder(7), "OrderNotFound");
  await revertsWith(world.market.getSlot(7, 0), "OrderNotFound");
  const { owner } = roles(world);
  await approveMarket(world, owner);
  const { orderId } = await placeOrder(world, owner);
  await revertsWith(world.market.getSlot(orderId, 3), "SlotNotFound");
});

test("an order of the wrong shape is refused", async () => {
  const { owner } = roles(world);
  await approveMarket(world, owner);
  const root = zeroPadValue("0x01", 32);
  const cases = [
    ["k of 0", [ORDER.price, 20, 1280, 0, [], [], "0x"]],
    ["duration of 0", [ORDER.price, 0, 1280, 1, [root, root, root], [40, 40, 40], "0x"]],
    ["n not 3k", [ORDER.price, 20, 1280, 1, [root, root], [40, 40], "0x"]],
    ["a leaf count missing", [ORDER.price, 20, 1280, 1, [root, root, root], [40, 40], "0x"]],
    ["a zero root", [ORDER.price, 20, 1280, 1, [root, root, zeroPadValue("0x", 32)], [40, 40, 40], "0x"]],
  ];
  for (const [name, args] of cases) {
    await revertsWith(world.market.connect(owner).placeOrder(...args), "InvalidParams").catch((error) => {
      throw new Error(`${name}: ${error.message}`);
    });
  }
  await revertsWith(
    world.market.connect(owner).placeOrder(MaxUint256, 20, 1280, 1, [root, root, root], [40, 40, 40], "0x"),
    "Overflow",
  );
});

test("a match with a wrong leaf proof reverts; a correct one locks the collateral", async () => {
  const { owner, provider } = roles(world);
  await postOffer(world, provider);
  await approveMarket(world, owner);
  await approveMarket(world, provider);
  const { orderId, shards } = await placeOrder(world, owner);

  const call = await matchCall(world, orderId, 0, shards[0]);
  const tampered = { ...call, leaves: [zeroPadValue("0x05", 32), ...call.leaves.slice(1)] };
  await revertsWith(sendMatch(world, provider, tampered), "InvalidFirstProof");
  const otherShard = await matchCall(world, orderId, 0, shards[1]);
  await revertsWith(sendMatch(world, provider, otherShard), "InvalidFirstProof");

  const marketBefore = await world.usdg.balanceOf(world.deployment.market);
  const { events } = await sendMatch(world, provider, await matchCall(world, orderId, 0, shards[0]));
  const matched = events.find((e) => e.name === "SlotMatched");
  assert.equal(matched.log.topics[1], zeroPadValue("0x01", 32));
  assert.equal(matched.log.topics[2], zeroPadValue(provider.address, 32).toLowerCase());
  assert.deepEqual([matched.args.slot, matched.args.collateral], [0n, PER_CHECK * CHECKS]);
  assert.equal((await world.usdg.balanceOf(world.deployment.market)) - marketBefore, PER_CHECK * CHECKS);
  const slot = await world.market.getSlot(orderId, 0);
  assert.deepEqual([slot.provider, slot.status, slot.collateral], [provider.address, 1n, PER_CHECK * CHECKS]);
  assert.equal(slot.firstPeriod, matched.args.firstPeriod);

  await revertsWith(sendMatch(world, provider, await matchCall(world, orderId, 0, shards[0])), "SlotNotOpen");
  await revertsWith(sendMatch(world, provider, await matchCall(world, orderId, 1, shards[1])), "AlreadyHoldsSlot");
});

test("a match checks the provider's offer, its collateral and the reference block", async () => {
  const { owner, provider, other } = roles(world);
  await approveMarket(world, owner);
  await approveMarket(world, provider);
  const { orderId, shards } = await placeOrder(world, owner);
  const attempt = async (name, prepare, caller = provider) => {
    const snapshot = await world.rpc("evm_snapshot");
    const call = await prepare();
    await revertsWith(sendMatch(world, caller, call), name).catch((error) => {
      throw new Error(`${name}: ${error.message}`);
    });
    await world.rpc("evm_revert", [snapshot]);
  };
  const fresh = () => matchCall(world, orderId, 0, shards[0]);
  const withOffer = (terms) => async () => {
    await postOffer(world, provider, terms);
    return fresh();
  };

  await attempt("NoOffer", fresh);
  await attempt("OfferNotAutoMatch", withOffer({ autoMatch: false }));
  await attempt("PriceOutOfRange", withOffer({ price: ORDER.price + 1n }));
  await attempt("PeriodsTooLong", withOffer({ maxDuration: ORDER.duration - 1n }));
  await attempt("InsufficientCapacity", withOffer({ capacityBytes: 1279n }));
  await attempt("InvalidParams", async () => ({ ...(await withOffer({})()), collateral: PER_CHECK * CHECKS - 1n }));
  await attempt("BadRefBlock", async () => ({ ...(await withOffer({})()), blockNumber: 10_000 }));
  await attempt(
    "InsufficientCollateral",
    async () => {
      await postOffer(world, other);
      const balance = await world.usdg.balanceOf(other.address);
      await (await world.usdg.connect(other).transfer(owner.address, balance)).wait();
      return fresh();
    },
    other,
  );
  // A tolerance lets a cheaper order in: 1 % below the offer's price.
  await postOffer(world, provider, { price: (ORDER.price * 100n) / 99n, toleranceBps: 100 });
  await sendMatch(world, provider, await fresh());
});

test("the owner cancels the slots nobody matched and gets their escrow back", async () => {
  const { orderId, owner, other } = { ...(await matchedOrder(world)), ...roles(world) };
  await revertsWith(world.market.connect(other).cancelUnmatched(orderId), "Unauthorized");
  const before = await world.usdg.balanceOf(owner.address);
  const { events } = await sendAndDecode(world.market, world.market.connect(owner).cancelUnmatched(orderId));
  const cancelled = events.find((e) => e.name === "OrderCancelled").args;
  assert.deepEqual([cancelled.slots, cancelled.refund], [2n, 2n * PER_CHECK * CHECKS]);
  assert.equal((await world.usdg.balanceOf(owner.address)) - before, 2n * PER_CHECK * CHECKS);
  assert.equal((await world.market.getSlot(orderId, 1)).status, 3n);
  assert.equal((await world.market.getSlot(orderId, 0)).status, 1n);
  await revertsWith(world.market.connect(owner).cancelUnmatched(orderId), "NothingToCancel");
});

test("marking an order public publishes its key once", async () => {
  const { owner, other } = roles(world);
  await approveMarket(world, owner);
  const { orderId } = await placeOrder(world, owner);
  const key = zeroPadValue("0xabcdef", 32);
  assert.deepEqual([...(await world.market.publicKey(orderId))], [zeroPadValue("0x", 32), zeroPadValue("0x", 32)]);
  await revertsWith(world.market.connect(other).markPublic(orderId, key), "Unauthorized");

  const { events } = await sendAndDecode(world.market, world.market.connect(owner).markPublic(orderId, key));
  assert.equal(events[0].name, "MarkedPublic");
  assert.equal(events[0].args.fileKey, key);
  const [published, fileKey] = await world.market.publicKey(orderId);
  assert.notEqual(published, zeroPadValue("0x", 32));
  assert.equal(fileKey, key);
  await revertsWith(world.market.connect(owner).markPublic(orderId, key), "AlreadyPublic");
});

test("the admin's knobs force a refusal, a slot status and the current period", async () => {
  const { market, admin } = world;
  const { other } = roles(world);
  const selector = market.interface.getFunction("periodLen").selector;
  const refusal = market.interface.getError("Overflow").selector;
  await revertsWith(market.connect(other).forceRevert(selector, refusal), "Unauthorized");
  await (await market.connect(admin).forceRevert(selector, refusal)).wait();
  await revertsWith(market.periodLen(), "Overflow");
  await (await market.connect(admin).forceRevert(selector, "0x00000000")).wait();
  assert.equal(await market.periodLen(), 300n);

  const { orderId } = await matchedOrder(world);
  await (await market.connect(admin).setSlotStatus(orderId, 0, 2)).wait();
  assert.equal((await market.getSlot(orderId, 0)).status, 2n);

  await (await market.connect(admin).setCurrentPeriod(42)).wait();
  await revertsWith(market.openPeriod(43), "TooEarly");
  await (await market.openPeriod(42)).wait();
  const seed = zeroPadValue("0x", 32);
  await (await market.connect(admin).setPeriodSeed(42, seed)).wait();
  assert.equal(await market.periodSeed(42), seed);
});
