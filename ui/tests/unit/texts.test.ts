import { describe, expect, it } from "vitest";
import { kitTexts, rentTexts, texts } from "../../src/lib/texts";

// Leaf keys in table order, sub-groups written as "group.key".
function leafKeys(table: object, prefix = ""): string[] {
  return Object.entries(table).flatMap(([key, value]) =>
    typeof value === "object" && value !== null ? leafKeys(value, `${prefix}${key}.`) : [`${prefix}${key}`],
  );
}

function leaves(table: object): unknown[] {
  return Object.values(table).flatMap((value) => (typeof value === "object" && value !== null ? leaves(value) : [value]));
}

const sub = (group: string, keys: string) => keys.split(" ").map((key) => `${group}.${key}`);

const textGroups: Record<string, string[]> = {
  common: ["cancel", "close"],
  app: ["title", "sub", ...sub("nav", "rent host"), "mockBadge", "mockHint", "loading", "loadFailed", "retrying", "retry"],
  kpi: "node online offline endpointRefusing endpointNotAnswering peers market marketSub marketLowest marketLowestSub marketNoneSub active activeRenterSub activeHostSub spent spentSub earned earnedSub".split(" "),
  rent: "title uploadFile uploadFolder search compensation empty linkCopied copyFailed retrievalOpen retrievalOpenBody viewChallenges reportsWaiting reportsWaitingBody reportsWaitingBodyMany cancelled uploadCancelled uploadKept uploadRemoved publicDone publicNoCopy".split(" "),
  upload: "title description reading place placed invalidPrice priceUnit balance notEnough".split(" "),
  download: ["title", "savedTitle", "failedTitle", "done"],
  comp: ["title", "description", ...sub("tabs", "history challenges"), "claim", "claimHint", "nothingToClaim", "claimed", "sendingNow", "unsentWaiting", "notSent"],
  host: [
    ..."title metamaskTitle metamaskBody wslTitle wslBody wslGuide alertTitle alertDeadline".split(" "),
    ...sub("alertParts", "terminated folder webrtc retrieval"),
    ..."folderUnusable storage storageEmpty chooseFolder change remove used allocated diskFree disk diskSpace folder browse allocate gb save storageSaved removeTitle removeConsequence removeConfirm removed hosting hostingDesc hostingOn hostingOff hostingOffKept offTitle offConsequence offConfirm contractName pausedTitle pausedBody folderAbsolute shardsGoTo lastProof offer offerNone offerNeedsStorage price capacity capacityInvalid capacityTooBig capacityAboveOffer maxDuration tolerance toleranceHint preview collateral revenue revenueRange revenueHint gas postOffer updateOffer withdrawOffer posted postedHostingOff withdrawn withdrawTitle withdrawConsequence autoMatch autoMatchDesc autoOn autoOff autoMatchNeedsFolder contracts contractsCaption".split(" "),
    ...sub("cols", "order shard status collateral earned speed rank misses expires actions"),
    ...sub("cStatus", "active missed_once terminated ended withdrawn"),
    ..."noRank withdrawCollateral withdrawShort ownerTitle withdrawCollTitle withdrawCollConsequence collateralWithdrawn contractsEmpty".split(" "),
  ],
  wallet: [
    ..."title open address copy copied inNode metamask usdg usdgHint eth ethHint send activity activityCaption".split(" "),
    ...sub("cols", "when kind amount counterparty tx"),
    ...sub("kinds", "sent received order_locked refund compensation payment collateral_locked collateral_returned"),
    ..."empty sendTitle token to amount review invalidAddress invalidAmount balance max aboveBalance confirmTitle confirmConsequence sent".split(" "),
  ],
  onboarding: [
    "title",
    "intro",
    ...sub("steps", "wallet backup done"),
    ..."walletTitle walletIntro create createDesc import importDesc metamask metamaskDesc password passwordHint passwordAgain passwordShort passwordMismatch createBtn secretInput secretPlaceholder importBtn mmWaiting mmOpened mmNever mmBtn connected mmConnected filesTitle filesBody filesBtn filesRestore filesNew filesPhrase filesPlaceholder filesRestoreBtn back next backupTitle backupBody backupBodyMetamask backupWarn phraseSaved quizTitle quizBody quizResume word confirmBtn quizWrong quizWrongWords showAgain lostWords lostWordsMetamask startOverTitle startOverFilesTitle startOverWarn startOverFilesWarn startOverBtn startOverFilesBtn doneTitle doneBody doneBodyMetamask summaryWallet summaryCreated summaryImported summaryConfirmed finish".split(" "),
  ],
  unlock: "title intro proofsDue missedWhileLocked introMetamask password unlock wrong forgot restoreTitle restoreBody restoreBodyMetamask secret filesPhrase secretPlaceholder newPassword newPassword2 restore restored backToPassword lostWordsToo lostWordsTooMetamask".split(" "),
  bridge: [...sub("title", "metamask_tx metamask_sign metamask_connect"), "body", "address", "copy", "copied", "copyFailed"],
  errors: ["generic", "noShell"],
};

const kitKeys = [
  ..."close cancel confirm working dismiss noRows marketPrice marketLowestOffer marketFromMatches marketFromOffers marketNone offers offersHint openOrders openOrdersHint price capacity maxDuration tolerance autoMatch provider order shard slotsOpen duration durationChoice on off paused noOffers noOrders".split(" "),
  ...sub("book", "title toggle close refresh view ladder chart openFull fullTitle matched24h ladderCaption size spread you yourOffer takes takesLegend moreOffers slotsOf offersAccepting anyDuration chartTitle chartHint chartLine chartAverage chartEmpty chartSummary chartKeys pageRange pagePrevious pageNext"),
];

const rentKeys = [
  ...sub("status", "matching stored at_risk expired cancelled public"),
  "files.caption",
  ...sub("files.cols", "name size created expires paid providers status actions"),
  ...sub("files", "noMatch proofsAccepted checksMissed checksHint download cancelUnmatched markPublic copyLink cancelTitle cancelConsequence cancelConfirm publicTitle publicConsequence publicConfirm cancelUpload retry remove preparing unsentSlot stalledSlots checkHolder holderAnswered holderChallenged holderCooldown"),
  ...sub("pending", "waiting preparing placing confirm_metamask failed interrupted"),
  ...sub("order", "pricing market manual slippage priceInput priceUnit duration checks checksValue files quote providers providersHint shardCount shardSize shardSizeValue totalShards totalShardsValue gas total fittingShort slowDelivery noMarket"),
  ...sub("order.tips", "pricing slippage duration providers shardCount shardSize totalShards price checks gas total"),
  ...sub("order", "invalidPrice estimated"),
  ...sub("download", "providers received failed"),
  ...sub("download.states", "requested delivered mismatch timeout cancelled"),
  "comp.caption",
  ...sub("comp.cols", "when file kind reason amount"),
  ...sub("comp.kinds", "first_miss second_miss period_refund unpaid_refund retrieval_refund cancel_refund"),
  ...sub("comp.reasons", "missed_proof invalid_proof missed_retrieval retrieval_opened cancelled"),
  ...sub("comp", "slot empty"),
  "challenges.caption",
  ...sub("challenges.cols", "file provider range deadline status"),
  ...sub("challenges.status", "open answered missed"),
  "challenges.empty",
];

describe("text tables", () => {
  it("hold exactly the keys of each table, in order", () => {
    expect(Object.keys(texts)).toEqual(Object.keys(textGroups));
    for (const [group, keys] of Object.entries(textGroups)) {
      expect(leafKeys(texts[group as keyof typeof texts]), group).toEqual(keys);
    }
    expect(leafKeys(kitTexts)).toEqual(kitKeys);
    expect(leafKeys(rentTexts)).toEqual(rentKeys);
  });

  it("have 316, 62 and 118 entries", () => {
    expect(leaves(texts)).toHaveLength(316);
    expect(leaves(kitTexts)).toHaveLength(62);
    expect(leaves(rentTexts)).toHaveLength(118);
  });

  it("keep typography in single characters and never a three-dot ellipsis", () => {
    const fixed = [texts, kitTexts, rentTexts].flatMap(leaves).filter((value) => typeof value === "string");
    expect(fixed.filter((text) => (text as string).includes("..."))).toEqual([]);
    expect(texts.app.loading.endsWith("…")).toBe(true);
    expect(texts.upload.priceUnit).toBe("USDG / TB\u00b7" + "30d");
  });

  // Counts pick singular or plural only for exactly 1; entries without a rule keep one wording.
  const rules: [string, () => string, string][] = [
    ["activeRenterSub 1", () => texts.kpi.activeRenterSub(1), "Provider slots across 1 file"],
    ["activeRenterSub 2", () => texts.kpi.activeRenterSub(2), "Provider slots across 2 files"],
    ["activeRenterSub 0", () => texts.kpi.activeRenterSub(0), "Provider slots across 0 files"],
    ["peers 1", () => texts.kpi.peers(1), "1 peer connected"],
    ["peers 0", () => texts.kpi.peers(0, "22:13 UTC"), "No peer connected now · next check 22:13 UTC"],
    ["peers with next check", () => texts.kpi.peers(4, "22:13 UTC"), "4 peers connected · next check 22:13 UTC"],
    ["quizWrongWords 1", () => texts.onboarding.quizWrongWords([7]), "Word #7 does not match your list. Check it and try again."],
    ["quizWrongWords 2", () => texts.onboarding.quizWrongWords([3, 11]), "Words #3 and #11 do not match your list. Check them and try again."],
    ["claimed 0", () => texts.comp.claimed(0, "5.00 USDG"), "Nothing overdue to report."],
    ["claimed 1", () => texts.comp.claimed(1, "1.20 USDG"), "Reported 1 missed proof. 1.20 USDG received."],
    ["claimed 3", () => texts.comp.claimed(3, "3.60 USDG"), "Reported 3 missed proofs. 3.60 USDG received."],
    [
      "claimed 0, 1 being sent",
      () => texts.comp.claimed(0, "0 USDG", 1),
      "A missed-proof report is being sent now; its payment shows in the history once it is mined.",
    ],
    [
      "claimed 1, 2 being sent",
      () => texts.comp.claimed(1, "1.20 USDG", 2),
      "Reported 1 missed proof. 1.20 USDG received. 2 missed-proof reports are being sent now; their payments show in the history once they are mined.",
    ],
    [
      "unsentWaiting 1",
      () => texts.comp.unsentWaiting(1, "Not enough ETH to pay the network fee."),
      "A missed-proof report waits to be sent. Not enough ETH to pay the network fee.",
    ],
    ["unsentWaiting 2, no reason", () => texts.comp.unsentWaiting(2, null), "2 missed-proof reports wait to be sent."],
    [
      "notSent 0",
      () => texts.comp.notSent(0, "0 USDG", "Not enough ETH to pay the network fee."),
      "No missed-proof report could be sent. Not enough ETH to pay the network fee. Reports not sent are kept, and Claim compensation tries them again.",
    ],
    [
      "notSent 1",
      () => texts.comp.notSent(1, "1.20 USDG", "User rejected the request."),
      "Reported 1 missed proof. 1.20 USDG received. Not every report could be sent. User rejected the request. Reports not sent are kept, and Claim compensation tries them again.",
    ],
    [
      "removeConsequence 1 keeps the verb",
      () => texts.host.removeConsequence(1, "1.06 USDG"),
      "1 active contract keep shards in this folder. Without them your node misses the next proofs: the first miss sends 30% of collateral to the data owner, the second sends all of it (1.06 USDG at risk). Hosting is switched off.",
    ],
    [
      "offConsequence names the contracts kept",
      () => texts.host.offConsequence(["order 12 slot 3", "order 14 slot 0"]),
      "No new contract will come to you: your offer leaves automatic matching. These 2 contracts keep being proven and served until they end: order 12 slot 3, order 14 slot 0.",
    ],
    [
      "removeConsequence 0",
      () => texts.host.removeConsequence(0, "0.00 USDG"),
      "No active contract keeps shards here. Hosting is switched off until you choose a new folder.",
    ],
    ["removeConsequence 2", () => texts.host.removeConsequence(2, "x").slice(0, 40), "2 active contracts keep shards in this f"],
    ["retrievalOpen 1", () => texts.rent.retrievalOpen(1), "1 provider is answering a retrieval challenge"],
    ["retrievalOpen 3", () => texts.rent.retrievalOpen(3), "3 providers are answering retrieval challenges"],
    ["alertTitle 1", () => texts.host.alertTitle(1), "A proof has a problem"],
    ["alertTitle 3", () => texts.host.alertTitle(3), "3 proofs have problems"],
    ["alertParts terminated 1", () => texts.host.alertParts.terminated(1), "A contract was terminated"],
    ["alertParts terminated 3", () => texts.host.alertParts.terminated(3), "3 contracts were terminated"],
    ["alertParts retrieval 2", () => texts.host.alertParts.retrieval(2), "2 retrieval checks are open"],
    ["lastProof accepted", () => texts.host.lastProof("14 Nov, 22:13 UTC", true), "Last proof accepted 14 Nov, 22:13 UTC."],
    ["lastProof failed", () => texts.host.lastProof("14 Nov, 22:13 UTC", false), "Last proof failed 14 Nov, 22:13 UTC."],
    ["lastProof missed, none sent", () => texts.host.lastProof("14 Nov, 22:13 UTC", false, false), "Check missed 14 Nov, 22:13 UTC: no proof was sent for it."],
    [
      "cancelConsequence 1 open, 0 matched",
      () => rentTexts.files.cancelConsequence(1, "0.67 USDG", 0),
      "1 unmatched slot will be cancelled and 0.67 USDG returns to your wallet. Providers can no longer match it. Nothing of this file stays stored.",
    ],
    [
      "cancelConsequence 2 open, 1 matched",
      () => rentTexts.files.cancelConsequence(2, "0.67 USDG", 1),
      "2 unmatched slots will be cancelled and 0.67 USDG returns to your wallet. Providers can no longer match them. The 1 matched slot keeps storing your file.",
    ],
    [
      "cancelConsequence 4 open, 2 matched",
      () => rentTexts.files.cancelConsequence(4, "0.67 USDG", 2).split(". ").slice(-1)[0] ?? "",
      "The 2 matched slots keep storing your file.",
    ],
    ["providersHint k 1", () => rentTexts.order.providersHint(3, 1), "Any 1 of 3 rebuilds your file"],
    ["providersHint k 2", () => rentTexts.order.providersHint(6, 2), "Any 2 of 6 rebuild your file"],
    ["order.files keeps one wording", () => rentTexts.order.files(1), "1 files"],
    [
      "fittingShort",
      () => rentTexts.order.fittingShort(4, 6),
      "Only 4 provider offers fit. The other 2 shards wait for new offers; you can cancel them anytime.",
    ],
    ["noMatch curly quotes", () => rentTexts.files.noMatch("report"), "No file name contains “report”."],
    ["proofsAccepted 1", () => rentTexts.files.proofsAccepted(1), "1 proof accepted"],
    ["proofsAccepted 9", () => rentTexts.files.proofsAccepted(9), "9 proofs accepted"],
    ["durationChoice 90 days", () => kitTexts.durationChoice({ seconds: 7_776_000, fastDemo: false }), "90 days"],
    ["durationChoice demo", () => kitTexts.durationChoice({ seconds: 3_600, fastDemo: true }), "1 hour · For fast demo"],
    [
      "chartSummary one match, no average",
      () => kitTexts.book.chartSummary(1, "a", "b", "1.00", "1.00", "1.00"),
      "Matched prices, USDG / TB·30d: 1 match from a to b; lowest 1.00, highest 1.00, last 1.00.",
    ],
    [
      "chartSummary with average",
      () => kitTexts.book.chartSummary(2, "a", "b", "1.00", "2.00", "2.00", "1.50"),
      "Matched prices, USDG / TB·30d: 2 matches from a to b; lowest 1.00, highest 2.00, last 2.00; 24 h average 1.50.",
    ],
    ["slotsOf", () => kitTexts.book.slotsOf(3, "1.00 GB"), "3 × 1.00 GB"],
    ["word", () => texts.onboarding.word(7), "Word #7"],
  ];

  it.each(rules)("%s", (_name, call, expected) => {
    expect(call()).toBe(expected);
  });
});
