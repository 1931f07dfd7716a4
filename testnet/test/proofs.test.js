// Periods, seeds, storage proofs, missed checks, rewards and collateral on a running dev chain.
// Time moves with anvil's block timestamps; a period is 300 s and a check's window 120 s.
import assert from "node:assert/strict";
import { test } from "node:test";

import { toBeHex, zeroPadValue } from "ethers";

import { CHECKS, PER_CHECK, STEP, matchedOrder, roles } from "./support/market.js";
import { mockProof } from "./support/shards.js";
import { mineAt, nextBlockAt, revertsWith, sendAndDecode, useWorld } from "./support/world.js";

const world = useWorld();
const WINDOW = 120;

const periodStart = (period) => world.deployment.genesis + Number(period) * world.deployment.period_len;
const deadline = (period) => periodStart(period) + WINDOW;
const word = (address) => zeroPadValue(address, 32).toLowerCase();

async function openPeriod(period) {
  const { events } = await sendAndDecode(world.market, world.market.openPeriod(period));
  return events[0].args.seed;
}

/// The provider's proof of its dataset of the owner at `period`, sent at the period's start.
async function prove(order, period, receipt = { points: 0, signature: "0x" }) {
  await mineAt(world, periodStart(period));
  const seed = await openPeriod(period);
  const slot = order.shards[0];
  const proof = mockProof(seed, [{ root: slot.root, leafCount: slot.leafCount }]);
  return sendAndDecode(
    world.market,
    world.market
      .connect(order.provider)
      .submitProof(order.owner.address, period, STEP, proof, receipt.points, receipt.signature),
  );
}

test("opening a period draws a non-zero seed once, and only once the period has begun", async () => {
  const { firstPeriod } = await matchedOrder(world);
  await revertsWith(world.market.openPeriod(firstPeriod), "TooEarly");
  await mineAt(world, periodStart(firstPeriod));
  const { events } = await sendAndDecode(world.market, world.market.openPeriod(firstPeriod));
  assert.equal(events[0].name, "PeriodOpened");
  assert.equal(events[0].log.topics[1], toBeHex(firstPeriod, 32));
  assert.notEqual(events[0].args.seed, zeroPadValue("0x", 32));
  assert.equal(await world.market.periodSeed(firstPeriod), events[0].args.seed);
  await revertsWith(world.market.openPeriod(firstPeriod), "AlreadyInitialized");
});

test("a proof of a due check is accepted once and pays the provider its share", async () => {
  const order = await matchedOrder(world);
  const { owner, provider, firstPeriod } = order;
  const dataset = await world.market.datasetSlots(owner.address, provider.address, firstPeriod, STEP);
  assert.deepEqual([[...dataset[0]], [...dataset[1]]], [[order.orderId], [0n]]);

  const before = await world.usdg.balanceOf(provider.address);
  const { events } = await prove(order, firstPeriod);
  const accepted = events.find((e) => e.name === "ProofAccepted");
  assert.deepEqual(accepted.log.topics.slice(1), [
    word(owner.address),
    word(provider.address),
    toBeHex(firstPeriod, 32),
  ]);
  assert.equal(accepted.args.step, STEP);
  const payment = events.find((e) => e.name === "PaymentReleased").args;
  assert.deepEqual([payment.amount, payment.kind, payment.period], [(PER_CHECK * 3n) / 4n, 0n, firstPeriod]);
  assert.equal((await world.usdg.balanceOf(provider.address)) - before, (PER_CHECK * 3n) / 4n);
  assert.equal(await world.market.rewardPool(order.orderId, 0), PER_CHECK / 4n);
  assert.equal(await world.market.proven(owner.address, provider.address, firstPeriod, STEP), true);
  assert.equal((await world.market.getSlot(order.orderId, 0)).lastProofPeriod, firstPeriod);

  const seed = await world.market.periodSeed(firstPeriod);
  const proof = mockProof(seed, [{ root: order.shards[0].root, leafCount: 40 }]);
  await revertsWith(
    world.market.connect(provider).submitProof(owner.address, firstPeriod, STEP, proof, 0, "0x"),
    "AlreadyProven",
  );
});

test("a proof is refused without a seed, outside its window, for nothing to prove, or when wrong", async () => {
  const order = await matchedOrder(world);
  const { owner, provider, firstPeriod } = order;
  const submit = (period, proof) =>
    world.market.connect(provider).submitProof(owner.address, period, STEP, proof, 0, "0x");
  const next = firstPeriod + STEP;
  await mineAt(world, periodStart(firstPeriod));
  await revertsWith(submit(firstPeriod, "0x"), "SeedNotSet");
  const seed = await openPeriod(firstPeriod);
  const good = mockProof(seed, [{ root: order.shards[0].root, leafCount: 40 }]);
  const otherRoot = mockProof(seed, [{ root: order.shards[1].root, leafCount: 40 }]);
  await revertsWith(submit(firstPeriod, otherRoot), "InvalidProof");
  await revertsWith(submit(firstPeriod, "0x"), "InvalidProof");
  await nextBlockAt(world, deadline(firstPeriod));
  await revertsWith(submit(firstPeriod, good), "NotInWindow");

  await mineAt(world, periodStart(firstPeriod + 1n));
  await openPeriod(firstPeriod + 1n);
  await revertsWith(submit(firstPeriod + 1n, good), "EmptyDataset");

  // The last second of a window still counts.
  await mineAt(world, periodStart(next));
  await openPeriod(next);
  await nextBlockAt(world, deadline(next) - 1);
  await (await submit(next, mockProof(await world.market.periodSeed(next), [{ root: order.shards[0].root, leafCount: 40 }]))).wait();
});

test("a receipt the owner signed for the previous check travels with the next proof", async () => {
  const order = await matchedOrder(world);
  const { owner, provider, firstPeriod } = order;
  await prove(order, firstPeriod);
  const domain = { name: "Vortan", version: "1", chainId: 412346, verifyingContract: world.deployment.market };
  const types = {
    SpeedReceipt: [
      { name: "owner", type: "address" },
      { name: "provider", type: "address" },
      { name: "period", type: "uint64" },
      { name: "step", type: "uint64" },
      { name: "points", type: "uint64" },
    ],
  };
  const receipt = { owner: owner.address, provider: provider.address, period: firstPeriod, step: STEP, points: 3 };
  const signature = await owner.signTypedData(domain, types, receipt);

  const { events } = await prove(order, firstPeriod + STEP, { points: 3, signature });
  const accepted = events.find((e) => e.name === "ReceiptAccepted");
  assert.ok(accepted, "no ReceiptAccepted");
  assert.deepEqual([accepted.args.period, accepted.args.step, accepted.args.points], [firstPeriod, STEP, 3n]);

  // A receipt signed by someone else is ignored; the proof itself still counts.
  const forged = await roles(world).other.signTypedData(domain, types, { ...receipt, period: firstPeriod + STEP });
  const later = await prove(order, firstPeriod + 2n * STEP, { points: 4, signature: forged });
  assert.deepEqual(later.events.map((e) => e.name).filter((n) => n !== "PaymentReleased"), ["ProofAccepted"]);
});

test("a first miss sends 30 % of the collateral to the owner; the second sends the rest and ends the slot", async () => {
  const order = await matchedOrder(world);
  const { owner, provider, firstPeriod } = order;
  const { other } = roles(world);
  const report = (by, period) => world.market.connect(by).reportMissedProof(owner.address, provider.address, period, STEP);

  await nextBlockAt(world, deadline(firstPeriod) - 1);
  await revertsWith(report(owner, firstPeriod), "WindowNotClosed");
  await mineAt(world, deadline(firstPeriod));
  await revertsWith(report(other, firstPeriod), "Unauthorized");
  await revertsWith(report(owner, firstPeriod + 1n), "WindowNotClosed");
  await revertsWith(report(owner, firstPeriod - 1n), "EmptyDataset");
  const collateral = PER_CHECK * CHECKS;
  const firstShare = (collateral * 3_000n) / 10_000n;
  const atFirst = await world.usdg.balanceOf(owner.address);
  const first = (await sendAndDecode(world.market, report(owner, firstPeriod))).events.find((e) => e.name === "Slashed");
  assert.deepEqual(
    [first.args.missNumber, first.args.cause, first.args.amountToOwner, first.args.refundToOwner],
    [1n, 0n, firstShare, PER_CHECK],
  );
  assert.deepEqual(first.log.topics.slice(1), [zeroPadValue("0x01", 32), word(provider.address), word(owner.address)]);
  assert.equal((await world.usdg.balanceOf(owner.address)) - atFirst, firstShare + PER_CHECK);
  await revertsWith(report(owner, firstPeriod), "AlreadyReported");
  const warned = await world.market.getSlot(order.orderId, 0);
  assert.deepEqual([warned.status, warned.collateral, warned.lastMissPeriod], [1n, collateral - firstShare, firstPeriod]);

  const second = firstPeriod + STEP;
  await mineAt(world, deadline(second));
  const before = await world.usdg.balanceOf(owner.address);
  const { events } = await sendAndDecode(world.market, report(owner, second));
  const slashed = events.find((e) => e.name === "Slashed").args;
  assert.deepEqual([slashed.missNumber, slashed.period], [2n, second]);
  assert.equal(slashed.amountToOwner, collateral - firstShare, "what the first miss left");
  assert.equal(slashed.refundToOwner, PER_CHECK * (CHECKS - 1n));
  assert.equal((await world.usdg.balanceOf(owner.address)) - before, slashed.amountToOwner + slashed.refundToOwner);
  const slot = await world.market.getSlot(order.orderId, 0);
  assert.deepEqual([slot.status, slot.collateral], [2n, 0n]);
});

test("a proven check cannot be reported missed", async () => {
  const order = await matchedOrder(world);
  await prove(order, order.firstPeriod);
  await mineAt(world, deadline(order.firstPeriod));
  await revertsWith(
    world.market.connect(order.owner).reportMissedProof(order.owner.address, order.provider.address, order.firstPeriod, STEP),
    "AlreadyProven",
  );
});

test("a check's reward pool is shared out once its windows have closed", async () => {
  const order = await matchedOrder(world);
  await prove(order, order.firstPeriod);
  const closes = deadline(order.firstPeriod + STEP);
  await nextBlockAt(world, closes - 1);
  await revertsWith(world.market.settleRewards(order.orderId, 0), "WindowNotClosed");
  await nextBlockAt(world, closes);
  const { events } = await sendAndDecode(world.market, world.market.settleRewards(order.orderId, 0));
  const settled = events.find((e) => e.name === "RewardsSettled");
  assert.deepEqual([settled.args.pool, settled.args.winners], [PER_CHECK / 4n, 1n]);
  assert.deepEqual(settled.log.topics.slice(1), [zeroPadValue("0x01", 32), zeroPadValue("0x", 32)]);
  const reward = events.find((e) => e.name === "PaymentReleased").args;
  assert.deepEqual([reward.amount, reward.kind, reward.provider], [PER_CHECK / 4n, 1n, order.provider.address]);
  assert.equal(await world.market.rewardPool(order.orderId, 0), 0n);
  await revertsWith(world.market.settleRewards(order.orderId, 0), "AlreadySettled");
  await revertsWith(world.market.settleRewards(order.orderId, CHECKS), "InvalidParams");
});

test("collateral comes back once every check is proven or reported", async () => {
  // Four periods with a check every period: four checks of 500 each.
  const order = await matchedOrder(world, { duration: 4n });
  const { owner, provider, orderId, firstPeriod } = order;
  const step = 1n;
  for (const period of [firstPeriod, firstPeriod + 1n, firstPeriod + 2n]) {
    await mineAt(world, periodStart(period));
    const seed = await openPeriod(period);
    const proof = mockProof(seed, [{ root: order.shards[0].root, leafCount: 40 }]);
    await (await world.market.connect(provider).submitProof(owner.address, period, step, proof, 0, "0x")).wait();
  }
  const withdraw = () => world.market.connect(provider).withdrawCollateral(orderId, 0);
  const end = firstPeriod + 4n;
  await nextBlockAt(world, deadline(end) - 1);
  await revertsWith(withdraw(), "TooEarly");
  await nextBlockAt(world, deadline(end));
  await revertsWith(withdraw(), "NotSettled");
  await revertsWith(world.market.connect(owner).withdrawCollateral(orderId, 0), "Unauthorized");

  // The provider reports its own missed last check before taking its collateral back: that first
  // miss has sent 30 % of the 2000 to the owner.
  await (await world.market.connect(provider).reportMissedProof(owner.address, provider.address, firstPeriod + 3n, step)).wait();
  const before = await world.usdg.balanceOf(provider.address);
  const { events } = await sendAndDecode(world.market, withdraw());
  const withdrawn = events.find((e) => e.name === "CollateralWithdrawn").args;
  assert.deepEqual([withdrawn.collateral, withdrawn.unpaid], [1400n, 0n]);
  assert.equal((await world.usdg.balanceOf(provider.address)) - before, 1400n);
  assert.equal((await world.market.getSlot(orderId, 0)).status, 4n);
});
