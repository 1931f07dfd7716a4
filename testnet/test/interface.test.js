// The compiled contracts expose exactly the interface the node encodes and decodes: the functions
// at their fixed selectors, the events with their signatures and indexed parameters, and the
// refusals by name.
import assert from "node:assert/strict";
import { test } from "node:test";

import { Interface } from "ethers";

import { loadArtifacts } from "../lib/artifacts.js";

const artifacts = loadArtifacts();
const market = new Interface(artifacts.Market.abi);
const usdg = new Interface(artifacts.Usdg.abi);

const MARKET_FUNCTIONS = [
  ["genesis()", "0xa7f0b3de"],
  ["periodLen()", "0xd8901d20"],
  ["windowLen()", "0xabe11093"],
  ["stepTiming(uint64)", "0x54d3a724"],
  ["getOrder(uint64)", "0xcdf9d07c"],
  ["getSlot(uint64,uint32)", "0x0cf7cd7a"],
  ["getOffer(address)", "0xeb75c410"],
  ["publicKey(uint64)", "0xaa10bb41"],
  ["periodSeed(uint64)", "0xeb7c4170"],
  ["rewardPool(uint64,uint64)", "0xaeaff693"],
  ["datasetSlots(address,address,uint64,uint64)", "0xf7808a31"],
  ["proven(address,address,uint64,uint64)", "0x5d789632"],
  ["getChallenge(uint64)", "0x9d7db5be"],
  ["postOffer(uint256,uint64,uint64,uint32,bool,string)", "0x358cfd28"],
  ["withdrawOffer()", "0xaa352ca4"],
  ["matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])", "0x76415711"],
  ["placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)", "0x93250fa7"],
  ["cancelUnmatched(uint64)", "0xfb9588f2"],
  ["markPublic(uint64,bytes32)", "0xbd9f3f6e"],
  ["openPeriod(uint64)", "0xc95bc415"],
  ["submitProof(address,uint64,uint64,bytes,uint64,bytes)", "0x38356329"],
  ["settleRewards(uint64,uint64)", "0xd2d3b10d"],
  ["withdrawCollateral(uint64,uint32)", "0xd16f9066"],
  ["reportMissedProof(address,address,uint64,uint64)", "0xf4359dee"],
  ["openRetrieval(uint64,uint32,uint64,uint32)", "0xe26e6802"],
  ["answerRetrieval(uint64,bytes,bytes32[])", "0xe6816d33"],
  ["reportMissedRetrieval(uint64)", "0x77d3317d"],
];

const TOKEN_FUNCTIONS = [
  ["balanceOf(address)", "0x70a08231"],
  ["allowance(address,address)", "0xdd62ed3e"],
  ["approve(address,uint256)", "0x095ea7b3"],
  ["transfer(address,uint256)", "0xa9059cbb"],
  ["mint(address,uint256)", "0x40c10f19"],
];

// Signature and the positions (0-based, in the signature) of the indexed parameters.
const MARKET_EVENTS = [
  ["OfferPosted(address,uint256,uint64,uint64,uint32,bool,string)", [0]],
  ["OfferWithdrawn(address)", [0]],
  ["OrderPlaced(uint64,address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)", [0, 1]],
  ["SlotMatched(uint64,uint32,address,uint256,uint64)", [0, 2]],
  ["OrderCancelled(uint64,address,uint32,uint256)", [0, 1]],
  ["PeriodOpened(uint64,bytes32)", [0]],
  ["ProofAccepted(address,address,uint64,uint64)", [0, 1, 2]],
  ["ReceiptAccepted(address,address,uint64,uint64,uint64)", [0, 1, 2]],
  ["Slashed(uint64,uint32,address,address,uint64,uint8,uint8,uint256,uint256)", [0, 2, 3]],
  ["RewardsSettled(uint64,uint64,uint256,uint32)", [0, 1]],
  ["RetrievalOpened(uint64,uint64,address,uint32,uint64,uint32,uint64,uint256)", [0, 1, 2]],
  ["RetrievalAnswered(uint64,bytes)", [0]],
  ["MarkedPublic(uint64,bytes32)", [0]],
  ["CollateralWithdrawn(uint64,uint32,address,uint256,uint256)", [0, 2]],
  ["PaymentReleased(uint64,uint32,address,uint64,uint256,uint8)", [0, 2]],
];

const REVERT_NAMES = [
  "AlreadyInitialized", "InvalidParams", "Unauthorized", "Overflow", "TransferFailed", "NoOffer",
  "OrderNotFound", "SlotNotFound", "NothingToCancel", "SlotNotOpen", "OfferNotAutoMatch", "PriceOutOfRange",
  "PeriodsTooLong", "InsufficientCapacity", "InsufficientCollateral", "AlreadyHoldsSlot", "BadRefBlock",
  "InvalidFirstProof", "NotInWindow", "WindowNotClosed", "SeedNotSet", "AlreadyProven", "AlreadyReported",
  "EmptyDataset", "InvalidProof", "TooEarly", "AlreadySettled", "SlotNotMatched", "RetrievalCooldown",
  "ChallengeNotFound", "ChallengeNotOpen", "DeadlinePassed", "DeadlineNotReached", "InvalidRetrievalAnswer",
  "NotSettled", "AlreadyPublic",
];

function indexedPositions(fragment) {
  return fragment.inputs.flatMap((input, position) => (input.indexed ? [position] : []));
}

test("every call the node makes sits at its fixed selector", () => {
  for (const [iface, table] of [[market, MARKET_FUNCTIONS], [usdg, TOKEN_FUNCTIONS]]) {
    for (const [signature, selector] of table) {
      const fragment = iface.getFunction(selector);
      assert.ok(fragment, `no function at ${selector} (${signature})`);
      // The endpoint travels as string, whose encoding is that of bytes.
      assert.equal(fragment.format("sighash"), signature);
    }
  }
});

test("the fifteen market events and Transfer have the node's signatures and indexed parameters", () => {
  for (const [signature, indexed] of MARKET_EVENTS) {
    const fragment = market.getEvent(signature);
    assert.ok(fragment, `no event ${signature}`);
    assert.deepEqual(indexedPositions(fragment), indexed, signature);
  }
  assert.equal(market.fragments.filter((f) => f.type === "event").length, MARKET_EVENTS.length);
  assert.deepEqual(indexedPositions(usdg.getEvent("Transfer(address,address,uint256)")), [0, 1]);
});

test("every refusal the node recognises is a parameterless error of the market", () => {
  for (const name of REVERT_NAMES) {
    const fragment = market.getError(name);
    assert.ok(fragment, `no error ${name}`);
    assert.equal(fragment.inputs.length, 0, name);
  }
});
