// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import "./MarketErrors.sol";
import {MarketState} from "./MarketState.sol";
import {ShardProofs} from "./ShardProofs.sol";

/// Retrieval challenges: an owner asks a provider to publish a run of a shard's leaves on chain
/// before a deadline, and a miss counts against the slot.
abstract contract MarketRetrieval is MarketState {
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
}
