// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

// The market's refusals. The node recognises these names (and their selectors) in a failed call,
// so each one is raised only for the situation its name says.

error AlreadyInitialized();
error InvalidParams();
error Unauthorized();
error Overflow();
error TransferFailed();
error NoOffer();
error OrderNotFound();
error SlotNotFound();
error NothingToCancel();
error SlotNotOpen();
error OfferNotAutoMatch();
error PriceOutOfRange();
error PeriodsTooLong();
error InsufficientCapacity();
error InsufficientCollateral();
error AlreadyHoldsSlot();
error BadRefBlock();
error InvalidFirstProof();
error NotInWindow();
error WindowNotClosed();
error SeedNotSet();
error AlreadyProven();
error AlreadyReported();
error EmptyDataset();
error InvalidProof();
error TooEarly();
error AlreadySettled();
error SlotNotMatched();
error RetrievalCooldown();
error ChallengeNotFound();
error ChallengeNotOpen();
error DeadlinePassed();
error DeadlineNotReached();
error InvalidRetrievalAnswer();
error NotSettled();
error AlreadyPublic();
