// Storage proofs under the shard-leaves verifier: the proof carries the leaves that the period's
// seed picks from each slot of the dataset with their multiproofs, and the market checks them
// against the slots' roots, so a proof made without the shard's bytes is refused.
import assert from "node:assert/strict";
import { test } from "node:test";

import { ZeroHash, hexlify, randomBytes } from "ethers";

import { STEP, matchedOrder } from "./support/market.js";
import { encodeLeafProof, leafProof, mockProof, multiproof, proofLeafIndices, shardOf } from "./support/shards.js";
import { mineAt, revertsWith, sendAndDecode, useWorld } from "./support/world.js";

const world = useWorld({ verifier: "shard-leaves" });

const periodStart = (period) => world.deployment.genesis + Number(period) * world.deployment.period_len;

// The order's first check, its period opened: {order, seed, shard, submit(proof)}.
async function dueCheck() {
  const order = await matchedOrder(world);
  await mineAt(world, periodStart(order.firstPeriod));
  const { events } = await sendAndDecode(world.market, world.market.openPeriod(order.firstPeriod));
  const seed = events[0].args.seed;
  const submit = (proof) =>
    world.market.connect(order.provider).submitProof(order.owner.address, order.firstPeriod, STEP, proof, 0, "0x");
  return { order, seed, shard: order.shards[0], submit };
}

test("the deployment names its verifier and the market reports it", async () => {
  assert.equal(world.deployment.verifier_kind, "shard-leaves");
  assert.equal(await world.market.verifierKind(), 1n);
  await revertsWith(world.market.connect(world.wallets[1]).setVerifierKind(0), "Unauthorized");
  await revertsWith(world.market.setVerifierKind(2), "InvalidParams");
});

test("the seed's leaves of the shard with their multiproof are accepted", async () => {
  const { order, seed, shard, submit } = await dueCheck();
  const indices = proofLeafIndices(seed, shard.root, shard.leafCount);
  assert.ok(indices.length > 1 && indices.every((index) => index < shard.leafCount), JSON.stringify(indices));
  const { events } = await sendAndDecode(world.market, submit(leafProof(seed, [shard])));
  assert.ok(events.some((event) => event.name === "ProofAccepted"));
  assert.equal(await world.market.proven(order.owner.address, order.provider.address, order.firstPeriod, STEP), true);
});

test("a proof made without the shard's bytes, or not of the seed's leaves, is refused", async () => {
  const { seed, shard, submit } = await dueCheck();
  const indices = proofLeafIndices(seed, shard.root, shard.leafCount);
  const honest = multiproof(shard, indices);
  // What a provider that lost the file has: zero bytes where the shard was.
  const lost = shardOf(shard.leaves.map(() => ZeroHash));
  const otherSeed = hexlify(randomBytes(32));
  const cases = [
    { name: "the leaves of a lost shard", proof: encodeLeafProof([multiproof(lost, indices)]) },
    { name: "one leaf changed", proof: encodeLeafProof([{ ...honest, leaves: [hexlify(randomBytes(32)), ...honest.leaves.slice(1)] }]) },
    { name: "another seed's leaves", proof: leafProof(otherSeed, [shard]) },
    { name: "a node missing", proof: encodeLeafProof([{ ...honest, nodes: honest.nodes.slice(1) }]) },
    { name: "a node too many", proof: encodeLeafProof([{ ...honest, nodes: [...honest.nodes, ZeroHash] }]) },
    { name: "a slot too many", proof: encodeLeafProof([honest, honest]) },
    { name: "no slot", proof: encodeLeafProof([]) },
  ];
  for (const { name, proof } of cases) {
    await revertsWith(submit(proof), "InvalidProof").catch((error) => {
      throw new Error(`${name}: ${error.message}`);
    });
  }
  // Bytes that are not the two arrays, the mock proof among them, are refused too.
  await assert.rejects(submit(mockProof(seed, [{ root: shard.root, leafCount: shard.leafCount }])));
  await assert.rejects(submit("0x1234"));
  // The check stays open for the honest proof.
  const { events } = await sendAndDecode(world.market, submit(leafProof(seed, [shard])));
  assert.ok(events.some((event) => event.name === "ProofAccepted"));
});
