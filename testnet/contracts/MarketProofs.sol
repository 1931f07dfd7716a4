// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import "./MarketErrors.sol";
import {MarketState} from "./MarketState.sol";
import {ShardProofs} from "./ShardProofs.sol";

/// Periods and storage proofs: seeds, datasets, proofs with their payments and receipts, missed
/// checks, reward pools and the return of collateral at the end of a contract.
abstract contract MarketProofs is MarketState {
    // ---------------------------------------------------------------- periods and proofs

    /// Draws the sampling seed of a period that has begun. The seed comes from the previous
    /// block's hash, so nobody knows it before the period is opened.
    function openPeriod(uint64 period) external forceable {
        if (period > _currentPeriod()) revert TooEarly();
        if (_seeds[period] != bytes32(0)) revert AlreadyInitialized();
        bytes32 seed = keccak256(abi.encode(blockhash(block.number - 1), period, address(this)));
        if (seed == bytes32(0)) seed = bytes32(uint256(1));
        _seeds[period] = seed;
        emit PeriodOpened(period, seed);
    }

    function periodSeed(uint64 period) external view forceable returns (bytes32) {
        return _seeds[period];
    }

    /// The slots that `provider` holds for `owner` and must prove at the check of `period` for
    /// orders whose checks are `step` periods apart.
    function datasetSlots(address owner, address provider, uint64 period, uint64 step)
        external
        view
        forceable
        returns (uint64[] memory orderIds, uint32[] memory slotIndices)
    {
        Holding[] memory dataset = _dataset(owner, provider, period, step);
        orderIds = new uint64[](dataset.length);
        slotIndices = new uint32[](dataset.length);
        for (uint256 i = 0; i < dataset.length; i++) {
            orderIds[i] = dataset[i].orderId;
            slotIndices[i] = dataset[i].slot;
        }
    }

    function proven(address owner, address provider, uint64 period, uint64 step)
        external
        view
        forceable
        returns (bool)
    {
        return _proven[_checkKey(owner, provider, period, step)];
    }

    /// One proof covers the provider's whole dataset of the owner at that check. Under the mock
    /// verifier the proof is the prover's mock proof: keccak256 of the public values seed ||
    /// dataset digest || 16, where the digest is keccak256 over each slot's root and 8-byte leaf
    /// count. Under the shard-leaves verifier it is abi.encode(bytes32[][] leaves, bytes32[][]
    /// nodes): for each slot of the dataset, in its order, the leaves that `proofLeafIndices`
    /// picks with the period's seed and their multiproof against the slot's root. A receipt that
    /// the owner signed for the previous check is announced when its signature holds.
    function submitProof(
        address owner,
        uint64 period,
        uint64 step,
        bytes calldata proof,
        uint64 receiptPoints,
        bytes calldata receiptSignature
    ) external forceable {
        bytes32 seed = _seeds[period];
        if (seed == bytes32(0)) revert SeedNotSet();
        bytes32 key = _checkKey(owner, msg.sender, period, step);
        if (_proven[key]) revert AlreadyProven();
        uint256 opens = _periodStart(period);
        if (block.timestamp < opens || block.timestamp >= opens + _window(step)) revert NotInWindow();
        Holding[] memory dataset = _dataset(owner, msg.sender, period, step);
        if (dataset.length == 0) revert EmptyDataset();
        if (!_proofHolds(seed, dataset, proof)) revert InvalidProof();

        _proven[key] = true;
        for (uint256 i = 0; i < dataset.length; i++) {
            _payProof(dataset[i], period);
        }
        emit ProofAccepted(owner, msg.sender, period, step);
        if (period >= step) _acceptReceipt(owner, period - step, step, receiptPoints, receiptSignature);
    }

    function _proofHolds(bytes32 seed, Holding[] memory dataset, bytes calldata proof) private view returns (bool) {
        if (_verifierKind == VERIFIER_MOCK) {
            return keccak256(proof) == keccak256(abi.encodePacked(keccak256(_publicValues(seed, dataset))));
        }
        // Bytes that are not the two arrays' encoding revert here, without a reason.
        (bytes32[][] memory leaves, bytes32[][] memory nodes) = abi.decode(proof, (bytes32[][], bytes32[][]));
        if (leaves.length != dataset.length || nodes.length != dataset.length) return false;
        for (uint256 i = 0; i < dataset.length; i++) {
            Slot storage slot = _slots[dataset[i].orderId][dataset[i].slot];
            uint64[] memory indices = ShardProofs.proofLeafIndices(seed, slot.root, slot.leafCount);
            if (!ShardProofs.verify(slot.root, slot.leafCount, indices, leaves[i], nodes[i])) return false;
        }
        return true;
    }

    function _publicValues(bytes32 seed, Holding[] memory dataset) private view returns (bytes memory) {
        bytes memory records;
        for (uint256 i = 0; i < dataset.length; i++) {
            Slot storage slot = _slots[dataset[i].orderId][dataset[i].slot];
            records = abi.encodePacked(records, slot.root, slot.leafCount);
        }
        return abi.encodePacked(seed, keccak256(records), PUBLIC_VALUES_WORD);
    }

    function _payProof(Holding memory holding, uint64 period) private {
        Order storage order = _orders[holding.orderId];
        Slot storage slot = _slots[holding.orderId][holding.slot];
        uint64 check = (period - slot.firstPeriod) / order.step;
        uint256 paid = _spendEscrow(slot, order.perCheck);
        uint256 share = (paid * PROOF_SHARE_BPS) / BPS;
        uint256 poolShare = paid - share;
        slot.lastProofPeriod = period;
        slot.settledChecks += 1;
        _pay(slot.provider, share);
        emit PaymentReleased(holding.orderId, holding.slot, slot.provider, period, share, PAYMENT_PROOF);
        if (_settled[holding.orderId][check]) {
            // The pool of this check was shared out before this slot was matched: pay it directly.
            _pay(slot.provider, poolShare);
            emit PaymentReleased(holding.orderId, holding.slot, slot.provider, period, poolShare, PAYMENT_REWARD);
        } else {
            _pools[holding.orderId][check] += poolShare;
            _winners[holding.orderId][check].push(holding.slot);
        }
    }

    function _acceptReceipt(address owner, uint64 period, uint64 step, uint64 points, bytes calldata signature)
        private
    {
        if (signature.length != 65) return;
        bytes32 domain = keccak256(
            abi.encode(DOMAIN_TYPEHASH, keccak256("Vortan"), keccak256("1"), block.chainid, address(this))
        );
        bytes32 record = keccak256(abi.encode(RECEIPT_TYPEHASH, owner, msg.sender, period, step, points));
        bytes32 digest = keccak256(abi.encodePacked(bytes2(0x1901), domain, record));
        bytes32 r = bytes32(signature[0:32]);
        bytes32 s = bytes32(signature[32:64]);
        uint8 v = uint8(signature[64]);
        if (v < 27) v += 27;
        address signer = ecrecover(digest, v, r, s);
        if (signer == address(0) || signer != owner) return;
        emit ReceiptAccepted(owner, msg.sender, period, step, points);
    }

    /// The owner (or the provider itself, before it takes its collateral back) reports a check
    /// whose window closed without a proof. Every slot of that dataset counts one miss.
    function reportMissedProof(address owner, address provider, uint64 period, uint64 step) external forceable {
        if (msg.sender != owner && msg.sender != provider) revert Unauthorized();
        bytes32 key = _checkKey(owner, provider, period, step);
        if (_proven[key]) revert AlreadyProven();
        if (_missReported[key]) revert AlreadyReported();
        if (block.timestamp < _deadline(period, step)) revert WindowNotClosed();
        Holding[] memory dataset = _dataset(owner, provider, period, step);
        if (dataset.length == 0) revert EmptyDataset();
        _missReported[key] = true;
        for (uint256 i = 0; i < dataset.length; i++) {
            Holding memory holding = dataset[i];
            Slot storage slot = _slots[holding.orderId][holding.slot];
            uint256 refund = _spendEscrow(slot, _orders[holding.orderId].perCheck);
            slot.settledChecks += 1;
            _recordMiss(holding, period, CAUSE_MISSED_PROOF, refund);
        }
    }


    function _dataset(address owner, address provider, uint64 period, uint64 step)
        private
        view
        returns (Holding[] memory dataset)
    {
        Holding[] storage held = _holdings[owner][provider];
        dataset = new Holding[](held.length);
        uint256 count = 0;
        for (uint256 i = 0; i < held.length; i++) {
            Holding storage holding = held[i];
            Order storage order = _orders[holding.orderId];
            Slot storage slot = _slots[holding.orderId][holding.slot];
            if (slot.status != SLOT_MATCHED || order.step != step || period < slot.firstPeriod) continue;
            uint256 since = period - slot.firstPeriod;
            if (since % step != 0 || since / step >= order.checks) continue;
            dataset[count++] = holding;
        }
        assembly ("memory-safe") {
            mstore(dataset, count)
        }
    }

    function _checkKey(address owner, address provider, uint64 period, uint64 step) private pure returns (bytes32) {
        return keccak256(abi.encode(owner, provider, period, step));
    }

    // ---------------------------------------------------------------- rewards and collateral

    function rewardPool(uint64 orderId, uint64 check) external view forceable returns (uint256) {
        return _pools[orderId][check];
    }

    /// Shares out the reward pool of check `check` of an order among the slots that proved it,
    /// once the window of that check has closed for every matched slot (the latest-matched slot
    /// comes last), counted from the start of the following check interval.
    function settleRewards(uint64 orderId, uint64 check) external forceable {
        Order storage order = _order(orderId);
        if (check >= order.checks) revert InvalidParams();
        if (_settled[orderId][check]) revert AlreadySettled();
        uint256 start = _latestFirstPeriod(orderId);
        if (block.timestamp < _deadline(start + (uint256(check) + 1) * order.step, order.step)) {
            revert WindowNotClosed();
        }
        _settled[orderId][check] = true;
        uint256 pool = _pools[orderId][check];
        _pools[orderId][check] = 0;
        uint32[] storage winners = _winners[orderId][check];
        uint256 count = winners.length;
        for (uint256 i = 0; i < count; i++) {
            Slot storage slot = _slots[orderId][winners[i]];
            // The first winner also takes what does not divide evenly.
            uint256 amount = pool / count + (i == 0 ? pool % count : 0);
            _pay(slot.provider, amount);
            emit PaymentReleased(
                orderId, winners[i], slot.provider, slot.firstPeriod + check * order.step, amount, PAYMENT_REWARD
            );
        }
        emit RewardsSettled(orderId, check, pool, uint32(count));
    }

    function _latestFirstPeriod(uint64 orderId) private view returns (uint256 latest) {
        Slot[] storage slots = _slots[orderId];
        bool anyMatched = false;
        for (uint256 i = 0; i < slots.length; i++) {
            if (slots[i].status != SLOT_MATCHED) continue;
            anyMatched = true;
            if (slots[i].firstPeriod > latest) latest = slots[i].firstPeriod;
        }
        if (!anyMatched) revert SlotNotMatched();
    }

    /// After the last check's window has closed and every check is either proven or reported
    /// missed, the provider takes its collateral back and the owner what escrow is left.
    function withdrawCollateral(uint64 orderId, uint32 slotIndex) external forceable {
        Order storage order = _order(orderId);
        Slot storage slot = _slot(orderId, slotIndex);
        if (slot.provider != msg.sender) revert Unauthorized();
        if (slot.status != SLOT_MATCHED) revert SlotNotMatched();
        uint256 end = uint256(slot.firstPeriod) + uint256(order.step) * order.checks;
        if (block.timestamp < _deadline(end, order.step)) revert TooEarly();
        if (slot.settledChecks < order.checks) revert NotSettled();
        uint256 collateral = slot.collateral;
        uint256 unpaid = slot.escrow;
        slot.collateral = 0;
        slot.escrow = 0;
        slot.status = SLOT_WITHDRAWN;
        _pay(msg.sender, collateral);
        _pay(order.owner, unpaid);
        emit CollateralWithdrawn(orderId, slotIndex, msg.sender, collateral, unpaid);
    }
}
