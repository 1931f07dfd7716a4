// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import "./MarketErrors.sol";
import {MarketState} from "./MarketState.sol";
import {ShardProofs} from "./ShardProofs.sol";

/// Offers, orders and slot matching: providers post their terms, owners place orders and pay for
/// them up front, and a provider takes a slot by locking collateral and proving its check leaves.
abstract contract MarketOrders is MarketState {
    // ---------------------------------------------------------------- offers

    function postOffer(
        uint256 price,
        uint64 capacityBytes,
        uint64 maxDuration,
        uint32 toleranceBps,
        bool autoMatch,
        string calldata endpoint
    ) external forceable {
        if (capacityBytes == 0 || maxDuration == 0 || bytes(endpoint).length > MAX_ENDPOINT_BYTES) {
            revert InvalidParams();
        }
        if (price > type(uint128).max) revert Overflow();
        _offers[msg.sender] = Offer(price, capacityBytes, maxDuration, toleranceBps, autoMatch, true, endpoint);
        emit OfferPosted(msg.sender, price, capacityBytes, maxDuration, toleranceBps, autoMatch, endpoint);
    }

    function withdrawOffer() external forceable {
        Offer storage offer = _offers[msg.sender];
        if (!offer.active) revert NoOffer();
        offer.active = false;
        emit OfferWithdrawn(msg.sender);
    }

    /// An address that never posted answers zeros and an empty endpoint.
    function getOffer(address provider)
        external
        view
        forceable
        returns (
            uint256 price,
            uint64 capacityBytes,
            uint64 maxDuration,
            uint32 toleranceBps,
            bool autoMatch,
            bool active,
            string memory endpoint
        )
    {
        Offer storage offer = _offers[provider];
        return (
            offer.price,
            offer.capacityBytes,
            offer.maxDuration,
            offer.toleranceBps,
            offer.autoMatch,
            offer.active,
            offer.endpoint
        );
    }

    // ---------------------------------------------------------------- orders

    /// Places an order of `roots.length` slots, one per shard, and takes its whole cost from the
    /// owner's USDG: per check x checks x slots. Returns the new order id (ids start at 1).
    function placeOrder(
        uint256 price,
        uint64 duration,
        uint64 shardBytes,
        uint32 k,
        bytes32[] calldata roots,
        uint64[] calldata leafCounts,
        bytes calldata manifest
    ) external forceable returns (uint64 orderId) {
        uint256 n = roots.length;
        if (k == 0 || duration == 0 || n != uint256(k) * SHARDS_PER_DATA_SHARD || n > MAX_SLOTS) {
            revert InvalidParams();
        }
        if (leafCounts.length != n) revert InvalidParams();
        if (price > type(uint128).max) revert Overflow();
        orderId = _recordOrder(price, duration, shardBytes, k, uint32(n));
        _take(msg.sender, _openSlots(orderId, roots, leafCounts));
        _announceOrder(orderId, manifest);
    }

    function _recordOrder(uint256 price, uint64 duration, uint64 shardBytes, uint32 k, uint32 n)
        private
        returns (uint64 orderId)
    {
        (uint64 step, uint64 checks, uint256 perCheck) = _schedule(price, duration, shardBytes);
        orderId = ++_orderCount;
        _orders[orderId] = Order({
            owner: msg.sender,
            k: k,
            n: n,
            duration: duration,
            shardBytes: shardBytes,
            step: step,
            checks: checks,
            price: price,
            perCheck: perCheck,
            fileKey: bytes32(0)
        });
    }

    /// Opens one slot per shard fingerprint; returns the order's whole cost.
    function _openSlots(uint64 orderId, bytes32[] calldata roots, uint64[] calldata leafCounts)
        private
        returns (uint256 total)
    {
        Order storage order = _orders[orderId];
        uint256 slotCost = order.perCheck * order.checks;
        total = slotCost * roots.length;
        if (total > type(uint128).max) revert Overflow();
        Slot[] storage slots = _slots[orderId];
        for (uint256 i = 0; i < roots.length; i++) {
            // A slot without a fingerprint could never be matched or proven.
            if (roots[i] == bytes32(0) || leafCounts[i] == 0) revert InvalidParams();
            Slot storage slot = slots.push();
            slot.root = roots[i];
            slot.leafCount = leafCounts[i];
            slot.escrow = slotCost;
        }
    }

    function _announceOrder(uint64 orderId, bytes calldata manifest) private {
        Order storage order = _orders[orderId];
        emit OrderPlaced(
            orderId,
            order.owner,
            order.price,
            order.duration,
            order.step,
            order.checks,
            order.shardBytes,
            order.k,
            order.n,
            manifest
        );
    }

    /// The check schedule and the price of one check of one slot, as the owner's quote computes
    /// them: a check at least every three days' worth of periods and about ten checks an order.
    function _schedule(uint256 price, uint64 duration, uint64 shardBytes)
        private
        view
        returns (uint64 step, uint64 checks, uint256 perCheck)
    {
        uint256 byDuration = duration / MAX_CHECKS_PER_DURATION;
        uint256 byTime = MAX_SECONDS_BETWEEN_CHECKS / _periodLen;
        uint256 between = byDuration < byTime ? byDuration : byTime;
        step = uint64(between == 0 ? 1 : between);
        checks = uint64((uint256(duration) + step - 1) / step);
        uint256 cost = price * shardBytes * (uint256(step) * _periodLen);
        if (cost > type(uint128).max) revert Overflow();
        perCheck = (cost + COST_DIVISOR - 1) / COST_DIVISOR;
        if (perCheck == 0) perCheck = 1;
    }

    /// Unknown ids revert with `OrderNotFound`.
    function getOrder(uint64 orderId)
        external
        view
        forceable
        returns (
            address owner,
            uint256 price,
            uint64 duration,
            uint64 shardBytes,
            uint32 k,
            uint32 n,
            uint256 perCheck,
            uint64 step,
            uint64 checks
        )
    {
        Order storage order = _order(orderId);
        return (
            order.owner,
            order.price,
            order.duration,
            order.shardBytes,
            order.k,
            order.n,
            order.perCheck,
            order.step,
            order.checks
        );
    }

    /// Unknown orders revert with `OrderNotFound`, slot indices past the order's with `SlotNotFound`.
    function getSlot(uint64 orderId, uint32 slotIndex)
        external
        view
        forceable
        returns (
            bytes32 root,
            uint64 leafCount,
            address provider,
            uint8 status,
            uint256 collateral,
            uint64 firstPeriod,
            uint64 lastProofPeriod,
            uint64 lastMissPeriod
        )
    {
        Slot storage slot = _slot(orderId, slotIndex);
        return (
            slot.root,
            slot.leafCount,
            slot.provider,
            slot.status,
            slot.collateral,
            slot.firstPeriod,
            slot.lastProofPeriod,
            slot.lastMissPeriod
        );
    }

    /// The owner takes back the escrow of every slot that no provider has matched yet.
    function cancelUnmatched(uint64 orderId) external forceable {
        Order storage order = _order(orderId);
        if (msg.sender != order.owner) revert Unauthorized();
        Slot[] storage slots = _slots[orderId];
        uint32 cancelled = 0;
        uint256 refund = 0;
        for (uint256 i = 0; i < slots.length; i++) {
            Slot storage slot = slots[i];
            if (slot.status != SLOT_OPEN) continue;
            slot.status = SLOT_CANCELLED;
            refund += slot.escrow;
            slot.escrow = 0;
            cancelled++;
        }
        if (cancelled == 0) revert NothingToCancel();
        _pay(order.owner, refund);
        emit OrderCancelled(orderId, order.owner, cancelled, refund);
    }

    /// Publishes the file's content key; from then on providers serve the order to anyone.
    function markPublic(uint64 orderId, bytes32 fileKey) external forceable {
        Order storage order = _order(orderId);
        if (msg.sender != order.owner) revert Unauthorized();
        if (fileKey == bytes32(0)) revert InvalidParams();
        if (order.fileKey != bytes32(0)) revert AlreadyPublic();
        order.fileKey = fileKey;
        emit MarkedPublic(orderId, fileKey);
    }

    /// A non-zero first word tells that the order is public; the second word is its key.
    function publicKey(uint64 orderId) external view forceable returns (bytes32 published, bytes32 fileKey) {
        fileKey = _orders[orderId].fileKey;
        published = fileKey == bytes32(0) ? bytes32(0) : bytes32(uint256(1));
    }

    // ---------------------------------------------------------------- matching

    /// The provider takes an open slot: its offer must accept the order's terms, it locks
    /// `collateral` (at least per check x checks) and proves the check leaves that the hash of
    /// block `blockNumber` picks, which shows it holds the shard that the slot's root names.
    function matchSlot(
        uint64 orderId,
        uint32 slotIndex,
        uint256 collateral,
        uint64 blockNumber,
        bytes32[] calldata leaves,
        bytes32[] calldata proof
    ) external forceable {
        Order storage order = _order(orderId);
        Slot storage slot = _slot(orderId, slotIndex);
        if (slot.status != SLOT_OPEN) revert SlotNotOpen();
        _checkOffer(order, msg.sender);
        _checkNotHolding(orderId, msg.sender);
        _checkCollateral(order, collateral);

        bytes32 seed = _recentBlockHash(blockNumber);
        uint64[] memory indices = ShardProofs.checkLeafIndices(seed, orderId, slotIndex, slot.leafCount);
        if (!ShardProofs.verify(slot.root, slot.leafCount, indices, leaves, proof)) revert InvalidFirstProof();

        _take(msg.sender, collateral);
        slot.provider = msg.sender;
        slot.status = SLOT_MATCHED;
        slot.collateral = collateral;
        slot.firstPeriod = _currentPeriod() + 1;
        _holdings[order.owner][msg.sender].push(Holding(orderId, slotIndex));
        emit SlotMatched(orderId, slotIndex, msg.sender, collateral, slot.firstPeriod);
    }

    function _checkOffer(Order storage order, address provider) private view {
        Offer storage offer = _offers[provider];
        if (!offer.active) revert NoOffer();
        if (!offer.autoMatch) revert OfferNotAutoMatch();
        // The order pays at least the offer's price lowered by the offer's tolerance.
        uint256 tolerance = offer.toleranceBps > BPS ? BPS : offer.toleranceBps;
        if (order.price * BPS < offer.price * (BPS - tolerance)) revert PriceOutOfRange();
        if (order.duration > offer.maxDuration) revert PeriodsTooLong();
        if (order.shardBytes > offer.capacityBytes) revert InsufficientCapacity();
    }

    // One provider per order at most: otherwise one lost disk could take several shards with it.
    function _checkNotHolding(uint64 orderId, address provider) private view {
        Slot[] storage slots = _slots[orderId];
        for (uint256 i = 0; i < slots.length; i++) {
            if (slots[i].provider == provider && slots[i].status == SLOT_MATCHED) revert AlreadyHoldsSlot();
        }
    }

    function _checkCollateral(Order storage order, uint256 collateral) private view {
        if (collateral < order.perCheck * order.checks) revert InvalidParams();
        if (usdg.balanceOf(msg.sender) < collateral) revert InsufficientCollateral();
    }

    // The seed of the check leaves must be a block the provider could not choose: one already
    // mined, and recent enough for its hash to be known here.
    function _recentBlockHash(uint64 blockNumber) private view returns (bytes32 hash) {
        if (blockNumber >= block.number || block.number - blockNumber > 256) revert BadRefBlock();
        hash = blockhash(blockNumber);
        if (hash == bytes32(0)) revert BadRefBlock();
    }
}
