// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

/// What the market checks of a shard without holding it: which leaves a seed picks for a check,
/// and whether a run of leaves with its multiproof belongs to the shard's Merkle root.
///
/// The tree is the node's: leaf hash keccak(0x00 || leaf), node hash keccak(0x01 || left || right),
/// a perfect tree over 2^depth positions where every position past the leaf count holds an
/// all-zero leaf. A proof lists the sibling nodes that the leaves cannot rebuild themselves, from
/// the leaves up and, within a height, by increasing index.
library ShardProofs {
    uint256 internal constant MAX_CHECK_LEAVES = 8;
    uint256 internal constant PROOF_LEAF_DRAWS = 16;

    function leafHash(bytes32 leaf) internal pure returns (bytes32) {
        return keccak256(abi.encodePacked(bytes1(0x00), leaf));
    }

    function nodeHash(bytes32 left, bytes32 right) internal pure returns (bytes32) {
        return keccak256(abi.encodePacked(bytes1(0x01), left, right));
    }

    /// Height of the tree over `leafCount` leaves: 0 for one leaf, else ceil(log2(leafCount)).
    function depth(uint64 leafCount) internal pure returns (uint256 height) {
        uint256 positions = 1;
        while (positions < leafCount) {
            positions <<= 1;
            height += 1;
        }
    }

    /// The leaves that a match must prove: eight keyed draws below the leaf count, each draw
    /// keccak(seed || order id || slot || draw number) reduced modulo the leaf count. Equal draws
    /// collapse into one, so the result is sorted, distinct and holds one to eight indices.
    function checkLeafIndices(bytes32 seed, uint64 orderId, uint32 slot, uint64 leafCount)
        internal
        pure
        returns (uint64[] memory)
    {
        return _draws(abi.encodePacked(seed, orderId, slot), MAX_CHECK_LEAVES, leafCount);
    }

    /// The leaves that a storage proof of a shard must carry for a period: sixteen draws, each
    /// keccak(seed || shard root || draw number as 4 bytes) reduced modulo the leaf count, sorted
    /// and distinct. Only what the prover is given (seed, root, leaf count) goes in.
    function proofLeafIndices(bytes32 seed, bytes32 root, uint64 leafCount) internal pure returns (uint64[] memory) {
        return _draws(abi.encodePacked(seed, root), PROOF_LEAF_DRAWS, leafCount);
    }

    /// `count` draws keccak(key || draw number as 4 bytes) modulo the leaf count (1 for none),
    /// sorted, equal draws collapsed into one.
    function _draws(bytes memory key, uint256 count, uint64 leafCount) private pure returns (uint64[] memory indices) {
        uint256 modulus = leafCount == 0 ? 1 : leafCount;
        indices = new uint64[](count);
        uint256 found = 0;
        for (uint32 draw = 0; draw < count; draw++) {
            uint64 index = uint64(uint256(keccak256(abi.encodePacked(key, draw))) % modulus);
            uint256 place = 0;
            while (place < found && indices[place] < index) place++;
            if (place < found && indices[place] == index) continue;
            for (uint256 j = found; j > place; j--) indices[j] = indices[j - 1];
            indices[place] = index;
            found++;
        }
        assembly ("memory-safe") {
            mstore(indices, found)
        }
    }

    /// True when `leaves` sit at `indices` (non-empty, strictly increasing, below `leafCount`) of
    /// the tree whose root is `root`, using every node of `proof` and no other.
    function verify(
        bytes32 root,
        uint64 leafCount,
        uint64[] memory indices,
        bytes32[] memory leaves,
        bytes32[] memory proof
    ) internal pure returns (bool) {
        uint256 live = indices.length;
        if (live == 0 || live != leaves.length) return false;
        for (uint256 i = 1; i < live; i++) {
            if (indices[i] <= indices[i - 1]) return false;
        }
        if (indices[live - 1] >= leafCount) return false;

        uint64[] memory positions = new uint64[](live);
        bytes32[] memory hashes = new bytes32[](live);
        for (uint256 i = 0; i < live; i++) {
            positions[i] = indices[i];
            hashes[i] = leafHash(leaves[i]);
        }

        uint256 used = 0;
        uint256 height = depth(leafCount);
        for (uint256 level = 0; level < height; level++) {
            // Parents are written over the entries already consumed, never ahead of the reader.
            uint256 next = 0;
            uint256 j = 0;
            while (j < live) {
                uint64 position = positions[j];
                bytes32 parent;
                if (j + 1 < live && positions[j + 1] == (position ^ 1)) {
                    parent = nodeHash(hashes[j], hashes[j + 1]);
                    j += 2;
                } else {
                    if (used == proof.length) return false;
                    bytes32 sibling = proof[used++];
                    parent = (position & 1) == 1 ? nodeHash(sibling, hashes[j]) : nodeHash(hashes[j], sibling);
                    j += 1;
                }
                positions[next] = position >> 1;
                hashes[next] = parent;
                next++;
            }
            live = next;
        }
        return used == proof.length && live == 1 && hashes[0] == root;
    }
}
