// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import "./MarketErrors.sol";
import {MarketEvents} from "./MarketEvents.sol";
import {ShardProofs} from "./ShardProofs.sol";

interface IUsdg {
    function balanceOf(address account) external view returns (uint256);
    function transfer(address to, uint256 amount) external returns (bool);
    function transferFrom(address from, address to, uint256 amount) external returns (bool);
}

/// The storage market as the dev chain runs it. Owners place orders of n = 3k shard slots and pay
/// every check of every slot up front; providers post offers, match slots by locking collateral
/// and proving a few leaves, and then prove their dataset of each owner at every check. Time runs
/// in base periods from `genesis`; a period's sampling seed exists once someone opens the period.
///
/// Money of a slot: the owner's escrow (per check x checks) pays 75 % of a check to the provider
/// when its proof is accepted and puts 25 % into that check's reward pool, shared out among the
/// slots that proved the check once every slot's window for it has closed. A missed check gives
/// its escrow back to the owner; the second miss of a slot also hands its collateral to the owner
/// and ends the slot.
contract Market is MarketEvents {
    uint8 private constant SLOT_OPEN = 0;
    uint8 private constant SLOT_MATCHED = 1;
    uint8 private constant SLOT_TERMINATED = 2;
    uint8 private constant SLOT_CANCELLED = 3;
    uint8 private constant SLOT_WITHDRAWN = 4;

    uint8 private constant CHALLENGE_OPEN = 0;
    uint8 private constant CHALLENGE_ANSWERED = 1;
    uint8 private constant CHALLENGE_MISSED = 2;

    uint8 private constant PAYMENT_PROOF = 0;
    uint8 private constant PAYMENT_REWARD = 1;
    uint8 private constant PAYMENT_RETRIEVAL = 2;

    uint8 private constant CAUSE_MISSED_PROOF = 0;
    uint8 private constant CAUSE_MISSED_RETRIEVAL = 1;

    uint256 private constant BPS = 10_000;
    uint256 private constant PROOF_SHARE_BPS = 7_500;
    uint256 private constant MAX_SECONDS_BETWEEN_CHECKS = 259_200;
    uint256 private constant MAX_CHECKS_PER_DURATION = 10;
    uint256 private constant COST_DIVISOR = 2_592_000 * 10 ** 12;
    uint256 private constant MAX_WINDOW_SECONDS = 3_600;
    uint256 private constant WINDOW_FRACTION = 72;
    uint256 private constant SHARDS_PER_DATA_SHARD = 3;
    uint256 private constant MAX_SLOTS = 1_024;
    uint256 private constant MAX_ENDPOINT_BYTES = 2_048;
    uint256 private constant MAX_CHALLENGE_LEAVES = 128;
    uint256 private constant RETRIEVAL_REFUND = 50_000;
    uint256 private constant PUBLIC_VALUES_WORD = 16;

    bytes32 private constant DOMAIN_TYPEHASH =
        keccak256("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)");
    bytes32 private constant RECEIPT_TYPEHASH =
        keccak256("SpeedReceipt(address owner,address provider,uint64 period,uint64 step,uint64 points)");

    struct Offer {
        uint256 price;
        uint64 capacityBytes;
        uint64 maxDuration;
        uint32 toleranceBps;
        bool autoMatch;
        bool active;
        string endpoint;
    }

    struct Order {
        address owner;
        uint32 k;
        uint32 n;
        uint64 duration;
        uint64 shardBytes;
        uint64 step;
        uint64 checks;
        uint256 price;
        uint256 perCheck;
        bytes32 fileKey;
    }

    struct Slot {
        bytes32 root;
        uint64 leafCount;
        address provider;
        uint8 status;
        uint8 misses;
        uint64 firstPeriod;
        uint64 lastProofPeriod;
        uint64 lastMissPeriod;
        uint64 settledChecks;
        uint256 collateral;
        uint256 escrow;
    }

    struct Holding {
        uint64 orderId;
        uint32 slot;
    }

    struct Challenge {
        uint64 orderId;
        uint32 slot;
        uint64 leafStart;
        uint32 leafCount;
        uint64 deadline;
        uint8 status;
        address owner;
        address provider;
    }

    IUsdg public immutable usdg;
    address public immutable admin;
    uint64 private immutable _periodLen;
    uint64 private immutable _windowLen;
    uint64 private immutable _retrievalDeadline;
    uint64 private immutable _retrievalCooldown;
    uint64 private _genesis;

    mapping(address => Offer) private _offers;
    uint64 private _orderCount;
    mapping(uint64 => Order) private _orders;
    mapping(uint64 => Slot[]) private _slots;
    mapping(address => mapping(address => Holding[])) private _holdings;
    mapping(uint64 => bytes32) private _seeds;
    mapping(bytes32 => bool) private _proven;
    mapping(bytes32 => bool) private _missReported;
    mapping(uint64 => mapping(uint64 => uint256)) private _pools;
    mapping(uint64 => mapping(uint64 => uint32[])) private _winners;
    mapping(uint64 => mapping(uint64 => bool)) private _settled;
    uint64 private _challengeCount;
    mapping(uint64 => Challenge) private _challenges;
    mapping(address => uint256) private _lastRetrievalAt;
    mapping(bytes4 => bytes4) private _forcedReverts;

    /// Requires: a period length above 0 (every period computation divides by it).
    constructor(
        IUsdg token,
        uint64 periodLength,
        uint64 windowLength,
        uint64 retrievalDeadlineSeconds,
        uint64 retrievalCooldownSeconds
    ) {
        if (address(token) == address(0) || periodLength == 0) revert InvalidParams();
        usdg = token;
        admin = msg.sender;
        _periodLen = periodLength;
        _windowLen = windowLength;
        _retrievalDeadline = retrievalDeadlineSeconds;
        _retrievalCooldown = retrievalCooldownSeconds;
        _genesis = uint64(block.timestamp);
    }

    /// A test can make any function of the market fail with a chosen refusal (see `forceRevert`).
    modifier forceable() {
        _revertIfForced();
        _;
    }

    function _revertIfForced() private view {
        bytes4 refusal = _forcedReverts[msg.sig];
        if (refusal != bytes4(0)) {
            assembly ("memory-safe") {
                mstore(0, refusal)
                revert(0, 4)
            }
        }
    }

    modifier onlyAdmin() {
        if (msg.sender != admin) revert Unauthorized();
        _;
    }

    // ---------------------------------------------------------------- timing

    function genesis() external view forceable returns (uint64) {
        return _genesis;
    }

    function periodLen() external view forceable returns (uint64) {
        return _periodLen;
    }

    function windowLen() external view forceable returns (uint64) {
        return _windowLen;
    }

    /// For checks `step` periods apart: the proof submission window, then how long a provider has
    /// to answer a retrieval challenge and how long a provider is spared new challenges after one.
    function stepTiming(uint64 step)
        external
        view
        forceable
        returns (uint64 window, uint64 retrievalDeadline, uint64 retrievalCooldown)
    {
        return (uint64(_window(step)), _retrievalDeadline, _retrievalCooldown);
    }

    function _currentPeriod() private view returns (uint64) {
        return uint64((block.timestamp - _genesis) / _periodLen);
    }

    function _periodStart(uint256 period) private view returns (uint256) {
        return uint256(_genesis) + period * _periodLen;
    }

    /// A check's submission window: a 72nd of the time between checks, at most an hour, never
    /// shorter than the market's window length.
    function _window(uint256 step) private view returns (uint256) {
        uint256 share = (step * _periodLen) / WINDOW_FRACTION;
        if (share > MAX_WINDOW_SECONDS) share = MAX_WINDOW_SECONDS;
        return share > _windowLen ? share : _windowLen;
    }

    /// The first second at which a proof of the check at `period` is late.
    function _deadline(uint256 period, uint256 step) private view returns (uint256) {
        return _periodStart(period) + _window(step);
    }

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

    function _order(uint64 orderId) private view returns (Order storage order) {
        order = _orders[orderId];
        if (order.owner == address(0)) revert OrderNotFound();
    }

    function _slot(uint64 orderId, uint32 slotIndex) private view returns (Slot storage) {
        _order(orderId);
        Slot[] storage slots = _slots[orderId];
        if (slotIndex >= slots.length) revert SlotNotFound();
        return slots[slotIndex];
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

    /// One proof covers the provider's whole dataset of the owner at that check. The proof is the
    /// prover's mock proof: keccak256 of the public values seed || dataset digest || 16, where the
    /// digest is keccak256 over each slot's root and 8-byte leaf count. A receipt that the owner
    /// signed for the previous check is announced when its signature holds.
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
        if (keccak256(proof) != keccak256(abi.encodePacked(keccak256(_publicValues(seed, dataset))))) {
            revert InvalidProof();
        }

        _proven[key] = true;
        for (uint256 i = 0; i < dataset.length; i++) {
            _payProof(dataset[i], period);
        }
        emit ProofAccepted(owner, msg.sender, period, step);
        if (period >= step) _acceptReceipt(owner, period - step, step, receiptPoints, receiptSignature);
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

    /// A miss warns the provider; the second one ends the slot and gives its collateral and the
    /// escrow left to the owner.
    function _recordMiss(Holding memory holding, uint64 period, uint8 cause, uint256 refund) private {
        Order storage order = _orders[holding.orderId];
        Slot storage slot = _slots[holding.orderId][holding.slot];
        slot.misses += 1;
        slot.lastMissPeriod = period;
        uint256 amountToOwner = 0;
        if (slot.misses >= 2) {
            amountToOwner = slot.collateral;
            refund += slot.escrow;
            slot.collateral = 0;
            slot.escrow = 0;
            slot.status = SLOT_TERMINATED;
        }
        _pay(order.owner, amountToOwner + refund);
        emit Slashed(
            holding.orderId,
            holding.slot,
            slot.provider,
            order.owner,
            period,
            slot.misses,
            cause,
            amountToOwner,
            refund
        );
    }

    // What is left of the escrow bounds every payment out of it.
    function _spendEscrow(Slot storage slot, uint256 amount) private returns (uint256 spent) {
        spent = amount < slot.escrow ? amount : slot.escrow;
        slot.escrow -= spent;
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

    // ---------------------------------------------------------------- retrieval challenges

    /// The owner asks the provider of a matched slot to publish a run of leaves on chain before a
    /// deadline. The owner deposits a fixed fee: the provider earns it by answering, the owner
    /// gets it back when the provider misses.
    function openRetrieval(uint64 orderId, uint32 slotIndex, uint64 leafStart, uint32 leafCount)
        external
        forceable
        returns (uint64 challengeId)
    {
        Order storage order = _order(orderId);
        if (msg.sender != order.owner) revert Unauthorized();
        Slot storage slot = _slot(orderId, slotIndex);
        if (slot.status != SLOT_MATCHED) revert SlotNotMatched();
        if (leafCount == 0 || leafCount > MAX_CHALLENGE_LEAVES || uint256(leafStart) + leafCount > slot.leafCount) {
            revert InvalidParams();
        }
        uint256 last = _lastRetrievalAt[slot.provider];
        if (last != 0 && block.timestamp < last + _retrievalCooldown) revert RetrievalCooldown();
        _lastRetrievalAt[slot.provider] = block.timestamp;
        _take(msg.sender, RETRIEVAL_REFUND);

        challengeId = ++_challengeCount;
        uint64 deadline = uint64(block.timestamp + _retrievalDeadline);
        _challenges[challengeId] = Challenge({
            orderId: orderId,
            slot: slotIndex,
            leafStart: leafStart,
            leafCount: leafCount,
            deadline: deadline,
            status: CHALLENGE_OPEN,
            owner: msg.sender,
            provider: slot.provider
        });
        emit RetrievalOpened(
            challengeId, orderId, slot.provider, slotIndex, leafStart, leafCount, deadline, RETRIEVAL_REFUND
        );
    }

    /// Unknown ids revert with `ChallengeNotFound`. Status 0 open, 1 answered, 2 missed.
    function getChallenge(uint64 challengeId)
        external
        view
        forceable
        returns (uint64 orderId, uint32 slot, uint64 leafStart, uint32 leafCount, uint64 deadline, uint8 status)
    {
        Challenge storage challenge = _challenge(challengeId);
        return (
            challenge.orderId,
            challenge.slot,
            challenge.leafStart,
            challenge.leafCount,
            challenge.deadline,
            challenge.status
        );
    }

    /// The provider publishes the requested leaves, 32 bytes each and in order, with their
    /// multiproof against the slot's root.
    function answerRetrieval(uint64 challengeId, bytes calldata data, bytes32[] calldata proof) external forceable {
        Challenge storage challenge = _challenge(challengeId);
        if (challenge.status != CHALLENGE_OPEN) revert ChallengeNotOpen();
        if (msg.sender != challenge.provider) revert Unauthorized();
        if (block.timestamp >= challenge.deadline) revert DeadlinePassed();
        if (data.length != uint256(challenge.leafCount) * 32) revert InvalidRetrievalAnswer();

        uint64[] memory indices = new uint64[](challenge.leafCount);
        bytes32[] memory leaves = new bytes32[](challenge.leafCount);
        for (uint256 i = 0; i < challenge.leafCount; i++) {
            indices[i] = challenge.leafStart + uint64(i);
            leaves[i] = bytes32(data[i * 32:(i + 1) * 32]);
        }
        Slot storage slot = _slots[challenge.orderId][challenge.slot];
        if (!ShardProofs.verify(slot.root, slot.leafCount, indices, leaves, proof)) revert InvalidRetrievalAnswer();

        challenge.status = CHALLENGE_ANSWERED;
        _pay(msg.sender, RETRIEVAL_REFUND);
        emit PaymentReleased(
            challenge.orderId, challenge.slot, msg.sender, _currentPeriod(), RETRIEVAL_REFUND, PAYMENT_RETRIEVAL
        );
        emit RetrievalAnswered(challengeId, data);
    }

    /// After the deadline of an unanswered challenge: the owner's deposit comes back and the slot,
    /// if it is still held, counts a miss.
    function reportMissedRetrieval(uint64 challengeId) external forceable {
        Challenge storage challenge = _challenge(challengeId);
        if (challenge.status != CHALLENGE_OPEN) revert ChallengeNotOpen();
        if (block.timestamp < challenge.deadline) revert DeadlineNotReached();
        challenge.status = CHALLENGE_MISSED;
        Holding memory holding = Holding(challenge.orderId, challenge.slot);
        if (_slots[holding.orderId][holding.slot].status == SLOT_MATCHED) {
            _recordMiss(holding, _currentPeriod(), CAUSE_MISSED_RETRIEVAL, RETRIEVAL_REFUND);
        } else {
            _pay(challenge.owner, RETRIEVAL_REFUND);
        }
    }

    function _challenge(uint64 challengeId) private view returns (Challenge storage challenge) {
        challenge = _challenges[challengeId];
        if (challenge.deadline == 0) revert ChallengeNotFound();
    }

    // ---------------------------------------------------------------- USDG movements

    function _take(address from, uint256 amount) private {
        if (amount == 0) return;
        _callToken(abi.encodeCall(IUsdg.transferFrom, (from, address(this), amount)));
    }

    function _pay(address to, uint256 amount) private {
        if (amount == 0) return;
        _callToken(abi.encodeCall(IUsdg.transfer, (to, amount)));
    }

    // Any failure of the token (balance, allowance) surfaces as the market's own `TransferFailed`.
    function _callToken(bytes memory call) private {
        (bool ok, bytes memory answer) = address(usdg).call(call);
        if (!ok || (answer.length != 0 && !abi.decode(answer, (bool)))) revert TransferFailed();
    }

    // ---------------------------------------------------------------- test knobs (admin only)

    /// Makes every call of the function with selector `selector` revert with the refusal whose
    /// selector is `refusal`; a zero refusal lifts it.
    function forceRevert(bytes4 selector, bytes4 refusal) external onlyAdmin {
        _forcedReverts[selector] = refusal;
    }

    /// Puts a slot into any status, as if the market had moved it there.
    function setSlotStatus(uint64 orderId, uint32 slotIndex, uint8 status) external onlyAdmin {
        _slot(orderId, slotIndex).status = status;
    }

    /// Moves the period clock so that `period` is the current period (it cannot go before time 0).
    function setCurrentPeriod(uint64 period) external onlyAdmin {
        uint256 offset = uint256(period) * _periodLen;
        if (offset > block.timestamp) revert InvalidParams();
        _genesis = uint64(block.timestamp - offset);
    }

    /// Sets a period's seed outright; a zero seed makes the period unopened again.
    function setPeriodSeed(uint64 period, bytes32 seed) external onlyAdmin {
        _seeds[period] = seed;
    }
}
