// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import "./MarketErrors.sol";
import {MarketOrders} from "./MarketOrders.sol";
import {MarketProofs} from "./MarketProofs.sol";
import {MarketRetrieval} from "./MarketRetrieval.sol";
import {IUsdg, MarketState} from "./MarketState.sol";

/// The storage market as the dev chain runs it. Owners place orders of n = 3k shard slots and pay
/// every check of every slot up front; providers post offers, match slots by locking collateral
/// and proving a few leaves, and then prove their dataset of each owner at every check. Time runs
/// in base periods from `genesis`; a period's sampling seed exists once someone opens the period.
///
/// Money of a slot: the owner's escrow (per check x checks) pays 75 % of a check to the provider
/// when its proof is accepted and puts 25 % into that check's reward pool, shared out among the
/// slots that proved the check once every slot's window for it has closed. A missed check gives
/// its escrow back to the owner; the first miss of a slot also sends 30 % of its collateral to the
/// owner, and the second hands the rest of it to the owner and ends the slot.
contract Market is MarketOrders, MarketProofs, MarketRetrieval {
    /// Requires: a period length above 0 (every period computation divides by it).
    constructor(
        IUsdg token,
        uint64 periodLength,
        uint64 windowLength,
        uint64 retrievalDeadlineSeconds,
        uint64 retrievalCooldownSeconds
    ) MarketState(token, periodLength, windowLength, retrievalDeadlineSeconds, retrievalCooldownSeconds) {}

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

    /// Chooses how proofs are checked from now on: 0 the mock proof (the default), 1 the shard
    /// leaves with their multiproofs.
    function setVerifierKind(uint8 kind) external onlyAdmin {
        if (kind > VERIFIER_SHARD_LEAVES) revert InvalidParams();
        _verifierKind = kind;
    }

    function verifierKind() external view returns (uint8) {
        return _verifierKind;
    }

    /// Sets a period's seed outright; a zero seed makes the period unopened again.
    function setPeriodSeed(uint64 period, bytes32 seed) external onlyAdmin {
        _seeds[period] = seed;
    }
}
