// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

/// Every change of the market's state is announced by one of these events; the node mirrors them.
/// The order of the parameters, and which of them are indexed, is what the node decodes.
abstract contract MarketEvents {
    event OfferPosted(
        address indexed provider,
        uint256 price,
        uint64 capacityBytes,
        uint64 maxDuration,
        uint32 toleranceBps,
        bool autoMatch,
        string endpoint
    );
    event OfferWithdrawn(address indexed provider);
    event OrderPlaced(
        uint64 indexed orderId,
        address indexed owner,
        uint256 price,
        uint64 duration,
        uint64 step,
        uint64 checks,
        uint64 shardBytes,
        uint32 k,
        uint32 n,
        bytes manifest
    );
    event SlotMatched(
        uint64 indexed orderId, uint32 slot, address indexed provider, uint256 collateral, uint64 firstPeriod
    );
    event OrderCancelled(uint64 indexed orderId, address indexed owner, uint32 slots, uint256 refund);
    event MarkedPublic(uint64 indexed orderId, bytes32 fileKey);
    event PeriodOpened(uint64 indexed period, bytes32 seed);
    event ProofAccepted(address indexed owner, address indexed provider, uint64 indexed period, uint64 step);
    event ReceiptAccepted(
        address indexed owner, address indexed provider, uint64 indexed period, uint64 step, uint64 points
    );
    event Slashed(
        uint64 indexed orderId,
        uint32 slot,
        address indexed provider,
        address indexed owner,
        uint64 period,
        uint8 missNumber,
        uint8 cause,
        uint256 amountToOwner,
        uint256 refundToOwner
    );
    event RewardsSettled(uint64 indexed orderId, uint64 indexed check, uint256 pool, uint32 winners);
    event PaymentReleased(
        uint64 indexed orderId, uint32 slot, address indexed provider, uint64 period, uint256 amount, uint8 kind
    );
    event RetrievalOpened(
        uint64 indexed challengeId,
        uint64 indexed orderId,
        address indexed provider,
        uint32 slot,
        uint64 leafStart,
        uint32 leafCount,
        uint64 deadline,
        uint256 refund
    );
    event RetrievalAnswered(uint64 indexed challengeId, bytes data);
    event CollateralWithdrawn(
        uint64 indexed orderId, uint32 slot, address indexed provider, uint256 collateral, uint256 unpaid
    );
}
