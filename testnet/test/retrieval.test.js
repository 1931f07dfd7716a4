// Retrieval challenges on a running dev chain: the owner opens one against a matched slot, the
// provider answers it with the leaves and their multiproof, or misses its deadline.
import assert from "node:assert/strict";
import { test } from "node:test";

import { concat, toBeHex, zeroPadValue } from "ethers";

import { CHECKS, PER_CHECK, matchedOrder, roles } from "./support/market.js";
import { multiproof } from "./support/shards.js";
import { latestTimestamp, mineAt, nextBlockAt, revertsWith, sendAndDecode, useWorld } from "./support/world.js";

const world = useWorld();
const REFUND = 50_000n;

async function openChallenge(order, leafStart, leafCount) {
  const { events } = await sendAndDecode(
    world.market,
    world.market.connect(order.owner).openRetrieval(order.orderId, 0, leafStart, leafCount),
  );
  return events.find((e) => e.name === "RetrievalOpened");
}

function answerOf(shard, leafStart, leafCount) {
  const indices = Array.from({ length: leafCount }, (_, i) => leafStart + i);
  const { leaves, nodes } = multiproof(shard, indices);
  return { data: concat(leaves), proof: nodes };
}

test("opening a challenge emits RetrievalOpened with four topics and takes the deposit", async () => {
  const order = await matchedOrder(world);
  const before = await world.usdg.balanceOf(order.owner.address);
  const predicted = await world.market.connect(order.owner).openRetrieval.staticCall(order.orderId, 0, 5, 3);
  const opened = await openChallenge(order, 5, 3);
  assert.equal(opened.args.challengeId, predicted);
  assert.deepEqual(opened.log.topics.slice(1), [
    toBeHex(predicted, 32),
    toBeHex(order.orderId, 32),
    zeroPadValue(order.provider.address, 32).toLowerCase(),
  ]);
  const { slot, leafStart, leafCount, deadline, refund } = opened.args;
  assert.deepEqual([slot, leafStart, leafCount, refund], [0n, 5n, 3n, REFUND]);
  assert.equal(deadline, BigInt((await latestTimestamp(world)) + world.deployment.retrieval_deadline));
  assert.equal(before - (await world.usdg.balanceOf(order.owner.address)), REFUND);
  const challenge = await world.market.getChallenge(predicted);
  assert.deepEqual([...challenge], [order.orderId, 0n, 5n, 3n, deadline, 0n]);
});

test("a challenge is refused for another caller, a bad run of leaves, an open slot and within the cooldown", async () => {
  const order = await matchedOrder(world);
  const { other } = roles(world);
  await revertsWith(world.market.connect(other).openRetrieval(order.orderId, 0, 0, 1), "Unauthorized");
  await revertsWith(world.market.connect(order.owner).openRetrieval(order.orderId, 1, 0, 1), "SlotNotMatched");
  for (const [start, count] of [[0, 0], [38, 3], [0, 129]]) {
    await revertsWith(world.market.connect(order.owner).openRetrieval(order.orderId, 0, start, count), "InvalidParams");
  }
  await openChallenge(order, 0, 1);
  await revertsWith(world.market.connect(order.owner).openRetrieval(order.orderId, 0, 0, 1), "RetrievalCooldown");
  await mineAt(world, (await latestTimestamp(world)) + world.deployment.retrieval_cooldown);
  await openChallenge(order, 0, 1);
  await revertsWith(world.market.getChallenge(99), "ChallengeNotFound");
});

test("a correct answer before the deadline emits RetrievalAnswered and pays the provider the deposit", async () => {
  const order = await matchedOrder(world);
  const opened = await openChallenge(order, 37, 3);
  const id = opened.args.challengeId;
  const good = answerOf(order.shards[0], 37, 3);
  const answer = (by, { data, proof }) => world.market.connect(by).answerRetrieval(id, data, proof);

  await revertsWith(answer(order.owner, good), "Unauthorized");
  const wrongLeaves = answerOf(order.shards[1], 37, 3);
  await revertsWith(answer(order.provider, wrongLeaves), "InvalidRetrievalAnswer");
  await revertsWith(answer(order.provider, { ...good, data: good.data.slice(0, -64) }), "InvalidRetrievalAnswer");
  await revertsWith(answer(order.provider, { ...good, proof: good.proof.slice(1) }), "InvalidRetrievalAnswer");

  const before = await world.usdg.balanceOf(order.provider.address);
  await nextBlockAt(world, Number(opened.args.deadline) - 1);
  const { events } = await sendAndDecode(world.market, answer(order.provider, good));
  const answered = events.find((e) => e.name === "RetrievalAnswered");
  assert.equal(answered.log.topics[1], toBeHex(id, 32));
  assert.equal(answered.args.data, good.data);
  assert.equal((await world.usdg.balanceOf(order.provider.address)) - before, REFUND);
  assert.equal((await world.market.getChallenge(id)).status, 1n);
  await revertsWith(answer(order.provider, good), "ChallengeNotOpen");
  await revertsWith(world.market.reportMissedRetrieval(id), "ChallengeNotOpen");
});

test("a challenge left unanswered past its deadline is missed: the deposit returns and the slot counts a miss", async () => {
  const order = await matchedOrder(world);
  const opened = await openChallenge(order, 0, 2);
  const id = opened.args.challengeId;
  const deadline = Number(opened.args.deadline);
  await nextBlockAt(world, deadline - 1);
  await revertsWith(world.market.reportMissedRetrieval(id), "DeadlineNotReached");
  await nextBlockAt(world, deadline);
  await revertsWith(
    world.market.connect(order.provider).answerRetrieval(id, answerOf(order.shards[0], 0, 2).data, []),
    "DeadlinePassed",
  );

  const before = await world.usdg.balanceOf(order.owner.address);
  const { events } = await sendAndDecode(world.market, world.market.connect(order.owner).reportMissedRetrieval(id));
  const slashed = events.find((e) => e.name === "Slashed").args;
  const share = (PER_CHECK * CHECKS * 3_000n) / 10_000n;
  assert.deepEqual([slashed.missNumber, slashed.cause, slashed.amountToOwner, slashed.refundToOwner], [1n, 1n, share, REFUND]);
  assert.equal((await world.usdg.balanceOf(order.owner.address)) - before, share + REFUND);
  assert.equal((await world.market.getSlot(order.orderId, 0)).collateral, PER_CHECK * CHECKS - share);
  assert.equal((await world.market.getChallenge(id)).status, 2n);
});
