// Shards and their Merkle trees as the node builds them, so that tests can prove leaves to the
// market: leaf hash keccak(0x00 || leaf), node hash keccak(0x01 || left || right), a perfect tree
// over 2^depth positions padded with all-zero leaves.
import { AbiCoder, concat, hexlify, keccak256, randomBytes, solidityPackedKeccak256, toBeHex, zeroPadValue } from "ethers";

const ZERO_LEAF = zeroPadValue("0x", 32);

export const leafHash = (leaf) => keccak256(concat(["0x00", leaf]));
export const nodeHash = (left, right) => keccak256(concat(["0x01", left, right]));

/// A shard of `leafCount` random 32-byte leaves with its tree.
export function randomShard(leafCount) {
  const leaves = [];
  for (let i = 0; i < leafCount; i++) leaves.push(hexlify(randomBytes(32)));
  return shardOf(leaves);
}

export function shardOf(leaves) {
  let width = 1;
  while (width < leaves.length) width *= 2;
  const levels = [[]];
  for (let i = 0; i < width; i++) levels[0].push(leafHash(i < leaves.length ? leaves[i] : ZERO_LEAF));
  while (levels[levels.length - 1].length > 1) {
    const below = levels[levels.length - 1];
    const level = [];
    for (let i = 0; i < below.length; i += 2) level.push(nodeHash(below[i], below[i + 1]));
    levels.push(level);
  }
  return { leaves, leafCount: leaves.length, levels, root: levels[levels.length - 1][0] };
}

/// The multiproof of sorted, distinct `indices`: siblings the leaves cannot rebuild, from the
/// leaves up and by increasing index within a height.
export function multiproof(shard, indices) {
  const nodes = [];
  let current = [...indices];
  for (let height = 0; height < shard.levels.length - 1; height++) {
    const next = [];
    for (let j = 0; j < current.length; j++) {
      const index = current[j];
      if (j + 1 < current.length && current[j + 1] === (index ^ 1)) {
        j++;
      } else {
        nodes.push(shard.levels[height][index ^ 1]);
      }
      next.push(index >> 1);
    }
    current = next;
  }
  return { leaves: indices.map((i) => shard.leaves[i]), nodes };
}

/// The check leaves that the market derives from a block hash for a slot.
export function checkLeafIndices(seed, orderId, slot, leafCount) {
  const modulus = BigInt(Math.max(leafCount, 1));
  const picked = new Set();
  for (let draw = 0; draw < 8; draw++) {
    const hash = solidityPackedKeccak256(["bytes32", "uint64", "uint32", "uint32"], [seed, orderId, slot, draw]);
    picked.add(Number(BigInt(hash) % modulus));
  }
  return [...picked].sort((a, b) => a - b);
}

/// The prover's mock proof of a dataset: keccak256 of seed || digest || 16, where the digest is
/// keccak256 over each slot's root and 8-byte leaf count.
export function mockProof(seed, slots) {
  const records = slots.map(({ root, leafCount }) => concat([root, toBeHex(leafCount, 8)]));
  const digest = keccak256(concat(records));
  return keccak256(concat([seed, digest, zeroPadValue("0x10", 32)]));
}

/// The leaves a storage proof must carry for a shard in a period under the shard-leaves
/// verifier: sixteen draws keccak(seed || root || draw as 4 bytes) modulo the leaf count.
export function proofLeafIndices(seed, root, leafCount) {
  const modulus = BigInt(Math.max(leafCount, 1));
  const picked = new Set();
  for (let draw = 0; draw < 16; draw++) {
    const hash = solidityPackedKeccak256(["bytes32", "bytes32", "uint32"], [seed, root, draw]);
    picked.add(Number(BigInt(hash) % modulus));
  }
  return [...picked].sort((a, b) => a - b);
}

/// The shard-leaves proof of a dataset: abi.encode(leaves per slot, multiproof nodes per slot),
/// each slot's leaves those its root and the seed pick. `shards` are the dataset's shards in order.
export function leafProof(seed, shards) {
  const proofs = shards.map((shard) => multiproof(shard, proofLeafIndices(seed, shard.root, shard.leafCount)));
  return encodeLeafProof(proofs);
}

export function encodeLeafProof(proofs) {
  const parts = [proofs.map((proof) => proof.leaves), proofs.map((proof) => proof.nodes)];
  return AbiCoder.defaultAbiCoder().encode(["bytes32[][]", "bytes32[][]"], parts);
}
