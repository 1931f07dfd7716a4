// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import "./MarketErrors.sol";
import {MarketEvents} from "./MarketEvents.sol";

interface IUsdg {
    function balanceOf(address account) external view returns (uint256);
    function transfer(address to, uint256 amount) external returns (bool);
    function transferFrom(address from, address to, uint256 amount) external returns (bool);
}

/// The market's state and what every part of it shares: its constants and records, the period
/// clock, the lookups that refuse unknown orders and slots, the penalty of a miss and the USDG
/// movements. The parts (orders, proofs, retrieval challenges) build on it; `Market` joins them.
abstract contract MarketState is MarketEvents {
    uint8 internal constant SLOT_OPEN = 0;
    uint8 internal constant SLOT_MATCHED = 1;
    uint8 internal constant SLOT_TERMINATED = 2;
    uint8 internal constant SLOT_CANCELLED = 3;
    uint8 internal constant SLOT_WITHDRAWN = 4;

    uint8 internal constant CHALLENGE_OPEN = 0;
    uint8 internal constant CHALLENGE_ANSWERED = 1;
    uint8 internal constant CHALLENGE_MISSED = 2;

    uint8 internal constant PAYMENT_PROOF = 0;
    uint8 internal constant PAYMENT_REWARD = 1;
    uint8 internal constant PAYMENT_RETRIEVAL = 2;

    uint8 internal constant CAUSE_MISSED_PROOF = 0;
    uint8 internal constant CAUSE_MISSED_RETRIEVAL = 1;

    uint256 internal constant BPS = 10_000;
    uint256 internal constant PROOF_SHARE_BPS = 7_500;
    /// The share of a slot's collateral that its first miss sends to the owner.
    uint256 internal constant FIRST_MISS_BPS = 3_000;
    uint256 internal constant MAX_SECONDS_BETWEEN_CHECKS = 259_200;
    uint256 internal constant MAX_CHECKS_PER_DURATION = 10;
    uint256 internal constant COST_DIVISOR = 2_592_000 * 10 ** 12;
    uint256 internal constant MAX_WINDOW_SECONDS = 3_600;
    uint256 internal constant WINDOW_FRACTION = 72;
    uint256 internal constant SHARDS_PER_DATA_SHARD = 3;
    uint256 internal constant MAX_SLOTS = 1_024;
    uint256 internal constant MAX_ENDPOINT_BYTES = 2_048;
    uint256 internal constant MAX_CHALLENGE_LEAVES = 128;
    uint256 internal constant RETRIEVAL_REFUND = 50_000;
    uint256 internal constant PUBLIC_VALUES_WORD = 16;

    /// How `submitProof` checks a proof: the prover's mock proof, or the shard leaves that the
    /// period's seed picks from every slot of the dataset, with their multiproofs.
    uint8 internal constant VERIFIER_MOCK = 0;
    uint8 internal constant VERIFIER_SHARD_LEAVES = 1;

    bytes32 internal constant DOMAIN_TYPEHASH =
        keccak256("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)");
    bytes32 internal constant RECEIPT_TYPEHASH =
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
    uint64 internal immutable _periodLen;
    uint64 internal immutable _windowLen;
    uint64 internal immutable _retrievalDeadline;
    uint64 internal immutable _retrievalCooldown;
    uint64 internal _genesis;

    mapping(address => Offer) internal _offers;
    uint64 internal _orderCount;
    mapping(uint64 => Order) internal _orders;
    mapping(uint64 => Slot[]) internal _slots;
    mapping(address => mapping(address => Holding[])) internal _holdings;
    mapping(uint64 => bytes32) internal _seeds;
    mapping(bytes32 => bool) internal _proven;
    mapping(bytes32 => bool) internal _missReported;
    mapping(uint64 => mapping(uint64 => uint256)) internal _pools;
    mapping(uint64 => mapping(uint64 => uint32[])) internal _winners;
    mapping(uint64 => mapping(uint64 => bool)) internal _settled;
    uint64 internal _challengeCount;
    mapping(uint64 => Challenge) internal _challenges;
    mapping(address => uint256) internal _lastRetrievalAt;
    mapping(bytes4 => bytes4) internal _forcedReverts;
    uint8 internal _verifierKind;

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

    function _revertIfForced() internal view {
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

    // ---------------------------------------------------------------- period clock

    function _currentPeriod() internal view returns (uint64) {
        return uint64((block.timestamp - _genesis) / _periodLen);
    }

    function _periodStart(uint256 period) internal view returns (uint256) {
        return uint256(_genesis) + period * _periodLen;
    }

    /// A check's submission window: a 72nd of the time between checks, at most an hour, never
    /// shorter than the market's window length.
    function _window(uint256 step) internal view returns (uint256) {
        uint256 share = (step * _periodLen) / WINDOW_FRACTION;
        if (share > MAX_WINDOW_SECONDS) share = MAX_WINDOW_SECONDS;
        return share > _windowLen ? share : _windowLen;
    }

    /// The first second at which a proof of the check at `period` is late.
    function _deadline(uint256 period, uint256 step) internal view returns (uint256) {
        return _periodStart(period) + _window(step);
    }

    // ---------------------------------------------------------------- lookups and penalties

    function _order(uint64 orderId) internal view returns (Order storage order) {
        order = _orders[orderId];
        if (order.owner == address(0)) revert OrderNotFound();
    }

    function _slot(uint64 orderId, uint32 slotIndex) internal view returns (Slot storage) {
        _order(orderId);
        Slot[] storage slots = _slots[orderId];
        if (slotIndex >= slots.length) revert SlotNotFound();
        return slots[slotIndex];
    }

    /// A first miss sends 30 % of the slot's collateral to the owner and warns the provider; the
    /// second one ends the slot and gives the collateral left and the escrow left to the owner.
    function _recordMiss(Holding memory holding, uint64 period, uint8 cause, uint256 refund) internal {
        Order storage order = _orders[holding.orderId];
        Slot storage slot = _slots[holding.orderId][holding.slot];
        slot.misses += 1;
        slot.lastMissPeriod = period;
        uint256 amountToOwner = 0;
        if (slot.misses == 1) {
            amountToOwner = (slot.collateral * FIRST_MISS_BPS) / BPS;
            slot.collateral -= amountToOwner;
        } else {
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
    function _spendEscrow(Slot storage slot, uint256 amount) internal returns (uint256 spent) {
        spent = amount < slot.escrow ? amount : slot.escrow;
        slot.escrow -= spent;
    }

    // ---------------------------------------------------------------- USDG movements

    function _take(address from, uint256 amount) internal {
        if (amount == 0) return;
        _callToken(abi.encodeCall(IUsdg.transferFrom, (from, address(this), amount)));
    }

    function _pay(address to, uint256 amount) internal {
        if (amount == 0) return;
        _callToken(abi.encodeCall(IUsdg.transfer, (to, amount)));
    }

    // Any failure of the token (balance, allowance) surfaces as the market's own `TransferFailed`.
    function _callToken(bytes memory call) internal {
        (bool ok, bytes memory answer) = address(usdg).call(call);
        if (!ok || (answer.length != 0 && !abi.decode(answer, (bool)))) revert TransferFailed();
    }
}
