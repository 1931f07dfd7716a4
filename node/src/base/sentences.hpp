// The sentences of the node's refusals and states that the window shows, in one table. The node
// throws and reports them from here, and the simulated node of ui/ reads the same table from
// ui/src/lib/mock/sentences.json, which node/tests/base/sentences_test.cpp holds equal to it, so
// that the window is tried against the words the node says. A sentence with figures is a template
// whose "{}" marks are filled in order by `fill`. Constants only; safe from any thread.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vortan::sentence {

// The wallet and the words.
inline constexpr std::string_view kNoWallet = "No wallet yet: create, import or connect one first.";
// The 8 is part of the words and not a mark, so a change of the smallest accepted length has to be
// made here as well.
inline constexpr std::string_view kShortPassword = "The password needs at least 8 characters.";
inline constexpr std::string_view kWrongPassword = "Wrong password.";
inline constexpr std::string_view kNoSigner = "The wallet is locked or not connected.";
// Gives the same two ways out as kWalletConfirmed. That one adds that the words are confirmed and
// rules out replacing the wallet; this one says nothing about replacing it, so the two are not
// interchangeable.
inline constexpr std::string_view kWalletExists =
    "This computer already has a wallet. Unlock it with your password, or use its 12 words to reset the password.";
inline constexpr std::string_view kWalletConfirmed =
    "This wallet's 12 words are already confirmed, so it cannot be replaced. Unlock it with your password, or use its "
    "12 words to reset the password.";
// A password reset needs the words of the wallet already on this computer, so the sentence asks
// for "that wallet's own" words. Words that are valid but belong to another wallet are the case it
// describes.
inline constexpr std::string_view kAnotherWallet =
    "This computer already uses another wallet. Type that wallet's own 12 words to reset its password.";
// Two shapes are allowed. The 64 hex characters encode 64 / 2 = 32 bytes, the size of a secp256k1
// private key.
inline constexpr std::string_view kWalletSecretShape =
    "Enter a 12 to 24 word recovery phrase or a 64-character hex private key.";
// The files phrase stands beside a MetaMask wallet, whose own words the node does not have; a
// wallet kept in the node already brings its 12 words. The sentences after this one mirror the
// wallet's: one exists, it is confirmed, another one is in use.
inline constexpr std::string_view kFilesPhraseOnlyForMetaMask =
    "A files phrase is only for MetaMask wallets; an in-node wallet uses its own 12 words.";
inline constexpr std::string_view kFilesPhraseExists =
    "This computer already has a files phrase. Unlock it with your password, or use its 12 words to reset the "
    "password.";
inline constexpr std::string_view kFilesPhraseConfirmed =
    "Your files phrase is already confirmed, so it cannot be replaced. Unlock it with your password, or use its 12 "
    "words to reset the password.";
inline constexpr std::string_view kAnotherFilesPhrase =
    "This computer already uses another files phrase. Type that phrase's own 12 words to reset your password.";
// Narrower than kWalletSecretShape: a phrase of 24 words fits a wallet there but is refused as a
// files phrase here.
inline constexpr std::string_view kFilesPhraseWordCount = "The files phrase must have exactly 12 words.";
inline constexpr std::string_view kMetaMaskNeedsFilesPhrase =
    "MetaMask users need to create or import their 12-word files phrase.";
// Speaks of the encryption key alone. kWalletLocked gives the same advice for the wallet, and
// kNoSigner also covers a wallet that is not connected.
inline constexpr std::string_view kKeyLocked = "The encryption key is locked. Enter your password to unlock it.";
inline constexpr std::string_view kNoWalletToConfirm = "Create, import or connect a wallet first.";
// The number 3 is written out here, in kConfirmWordsBeforeUpload and in kTypeThreeWords, so asking
// for another number of words means changing the three sentences together.
inline constexpr std::string_view kConfirmWords = "Confirm your 12 words (type the 3 words you are asked for).";
inline constexpr std::string_view kConfirmWordsBeforeUpload =
    "Confirm your 12 words first (type the 3 words you are asked for), then upload.";
// Here nothing new waits to be confirmed; kNoWalletToConfirm is for the earlier case, in which
// there is no wallet yet.
inline constexpr std::string_view kNoPhraseToConfirm = "There is no new phrase waiting for confirmation.";
// Goes with kKeepUnlockedToProve: while hosting, the node signs the proofs itself, which takes a
// key it holds and not one that stays in MetaMask.
inline constexpr std::string_view kHostingNeedsNodeWallet =
    "Hosting needs a wallet created or imported in the node; MetaMask can only rent storage.";
inline constexpr std::string_view kNoFilesPhraseYet = "No files phrase yet: create or import your 12 words first.";

// Sending and paying.
inline constexpr std::string_view kBadRecipient = "Invalid recipient address.";
// The plain form, without amounts, like kNotEnoughEthForFee after it. kOrderCostsMore and
// kOrderEthFee say the same of an order and take the amounts as figures.
inline constexpr std::string_view kNotEnoughUsdg = "Not enough USDG in the wallet.";
inline constexpr std::string_view kNotEnoughEthForFee = "Not enough ETH to pay the network fee.";
inline constexpr std::string_view kOnlyHttps = "Only https links can be opened.";

// Renting.
inline constexpr std::string_view kNoMarketPrice = "There are no fitting offers yet to get a market price.";
// The locked amount comes first and the balance second. The words hold no unit for either, so each
// figure brings its own: "12 USDG" and "5 USDG" give "it locks 12 USDG and the wallet has 5 USDG."
inline constexpr std::string_view kOrderCostsMore = "Not enough USDG for this order: it locks {} and the wallet has {}.";
inline constexpr std::string_view kOrderNotFound = "Order not found.";
// The same order of figures as in kOrderCostsMore: needed, then available. Swapped, the sentence
// would describe a wallet that has enough. "About" marks the fee as an estimate, since gas prices
// move from block to block.
inline constexpr std::string_view kOrderEthFee =
    "Not enough ETH for the network fee: about {} is needed and the wallet has {}.";
inline constexpr std::string_view kPriceAboveZero = "The price must be greater than 0.";
// The mark takes the limit counted in base periods, while "400 days" is fixed in the words. The
// two agree only if limit times period is 400 days: with a period of one day the figure is 400,
// with one hour it is 9600.
inline constexpr std::string_view kDurationRange = "The duration must be between 1 and {} base periods (400 days).";
inline constexpr std::string_view kUploadGone = "This upload is no longer in the list.";
// Together with kRemoveOnlyFailed and kCancelOnlyWaiting this splits the states of an upload. One
// that failed or was interrupted can be retried or removed; one that is waiting, being prepared or
// waiting for MetaMask can be cancelled. The other two each point to the action that does fit.
inline constexpr std::string_view kRetryOnlyFailed = "Only a failed or interrupted upload can be retried.";
inline constexpr std::string_view kRemoveOnlyFailed =
    "Only a failed or interrupted upload can be removed; cancel it instead.";
inline constexpr std::string_view kAlreadyPublic = "This file is already public.";
inline constexpr std::string_view kSlotGotItsShard = "This slot's provider received its shard from this node.";
// A rebuild can fall short in several ways, each with its own words: too few providers hold the
// file, too few of the shards obtained are valid, or no provider sent a shard at all
// (kNoShardCame).
inline constexpr std::string_view kNotEnoughProviders = "Not enough providers hold this file to rebuild it.";
inline constexpr std::string_view kTooFewValidShards = "Could not get enough valid shards to rebuild the file.";
inline constexpr std::string_view kNoShardCame =
    "No provider sent a shard of this file, so it could not be rebuilt.";
// A reverted transaction is mined and its gas is charged although its effects are undone, hence no
// order but a fee paid. kOrderNeverMined is the opposite case, in which nothing was charged. A
// retry here is a new transaction with a second fee.
inline constexpr std::string_view kOrderRevertedFeePaid =
    "The order transaction was reverted, so no order was placed, but its network fee was paid. Retry places the "
    "order again and pays a fee again.";
// An order transaction the endpoint holds and no block has taken yet.
inline constexpr std::string_view kOrderInPool =
    "The order transaction is waiting in the pool to be mined. The upload goes on by itself once it is.";
// A transaction that is already on its way cannot simply be dropped, so the way out named here is
// the order's own cancellation once it is listed, and that reaches only the part no provider has
// taken.
inline constexpr std::string_view kCancelWhilePlacing =
    "The order is already being placed on-chain. Once it is listed, cancel its unmatched part instead.";
// Lists the states that still allow a cancel. A state added to or taken from that set has to be
// changed in these words too, because they are fixed text.
inline constexpr std::string_view kCancelOnlyWaiting =
    "Only an upload that is waiting, being prepared or waiting for MetaMask can be cancelled; remove it instead.";

// MetaMask's answers to an order it was asked to send.
inline constexpr std::string_view kRejectedInMetaMask = "Rejected in MetaMask.";
// Each request that is confirmed becomes a transaction of its own, so two confirmed requests mean
// two orders and two payments. The words therefore put rejecting the old request before confirming
// the new one; keep that sequence when rewording.
inline constexpr std::string_view kRejectEarlier =
    "MetaMask is asked again for this order, and may still show the earlier request for it too: reject the "
    "earlier one there first, then confirm this one. Confirming both places two orders and pays twice.";
// The request now lies with MetaMask, so asking to cancel does not settle the outcome. Both
// endings are spelled out: rejected there, the upload is cancelled; confirmed there, the order is
// placed and paid. Shortened to a plain "cancelled", it would be untrue in the second case.
inline constexpr std::string_view kCancelAskedInWallet =
    "Cancel asked, but MetaMask still holds the request for this order. Reject it there and the upload is "
    "cancelled; confirm it there and the order is placed and paid, and the upload goes on.";
// No answer came, so this claims neither that the order was rejected nor that it was placed.
inline constexpr std::string_view kCancelUnanswered =
    "Cancel asked, but MetaMask never answered the request for this order.";
// Silence from MetaMask is not a rejection, so the outcome is still open. An order sent late is
// recorded, and one already sent is found before a retry places another, but confirming both the
// old and the new request still makes two. That is why the shards are kept and why removal has to
// wait for an answer or a later transaction.
inline constexpr std::string_view kWalletMaySend =
    "MetaMask may still send this order if it still shows the request there, so the upload is kept with its "
    "shards: an order sent from there is recorded and goes on. Retry asks MetaMask again: reject the earlier "
    "request there first, since confirming both places two orders (an order it already sent is found first, "
    "not placed again). Once MetaMask has answered, or the wallet has sent a later transaction, the upload can be "
    "removed.";
// The mark is the account that was asked for the order, not the one MetaMask uses now. With the
// current one filled in, "switch back to that account" would send the user to the wrong place.
inline constexpr std::string_view kAccountLeft =
    "MetaMask was asked for this order from the account {}, which may still send it, and now uses another one. "
    "Switch MetaMask back to that account and Retry: the order is asked for there again, and the earlier request "
    "stays watched.";

// The market contract's refusals.
inline constexpr std::string_view kMarketRejectedParameters = "The market contract rejected the parameters.";
// Says where the order was looked for; kOrderNotFound leaves that open.
inline constexpr std::string_view kOrderNotOnChain = "Order not found on chain.";
inline constexpr std::string_view kNothingToCancel = "There is nothing left to cancel in this order.";

// Hosting.
inline constexpr std::string_view kNoStorage = "Choose a storage folder first.";
// The first of three bounds on the space: above zero here, no more than the disk has free in
// kAllocationAboveFree, and no less than the shards already held in kAllocateHeldShards.
inline constexpr std::string_view kAllocationAboveZero = "The allocated space must be greater than 0.";
inline constexpr std::string_view kAllocationAboveFree = "The allocated space is larger than the free space on that disk.";
// "GB" is in the words, so the figure is a bare number. Rounded down it would name a size that is
// too small: with 4.2 GB held, "4" is bad advice and "5" is enough.
inline constexpr std::string_view kAllocateHeldShards = "Allocate at least the {} GB already holding shards.";
// The mark is the folder's path, with a comma right behind it. What is fixed is the folder and not
// its size, so the second sentence tells the user the one change that is still open.
inline constexpr std::string_view kShardsKeptIn =
    "The shards of the contracts you hold are kept in {}, so the storage folder stays there until they have ended. "
    "You can change how much space it may fill: choose that folder again with another size.";
// The end of the contract is not enough by itself: a check that is not settled can still turn into
// a miss, and a miss costs collateral (see kFirstMissCostOne).
inline constexpr std::string_view kCollateralAfterEnd =
    "Collateral can be withdrawn only after the contract ends and its last check is settled.";
// Offered capacity first, free storage second, both as bare numbers because the words say "bytes"
// twice: "2000" and "1500" give "The offered capacity (2000 bytes) is larger than the free storage
// (1500 bytes)."
inline constexpr std::string_view kCapacityAboveFree =
    "The offered capacity ({} bytes) is larger than the free storage ({} bytes).";
inline constexpr std::string_view kHostingNeedsWsl = "Hosting on Windows needs WSL to generate proofs.";
// For an offer that was never posted; kNoActiveOffer fits a provider whose offer is not in force,
// whether or not there was one before.
inline constexpr std::string_view kNoOfferPosted = "No offer has been posted yet.";
inline constexpr std::string_view kNoActiveOffer = "This provider has no active offer.";
inline constexpr std::string_view kHostingPaused = "Hosting is paused until you unlock your wallet.";
// One of three reasons for an offer to stay out of automatic matching, each with its own remedy:
// switch hosting on, bring the folder back (kAutoMatchNeedsFolder), or install the WebRTC stack
// and start the node again (kAutoMatchNeedsWebRtc). Of the three, only the last asks for a
// restart.
inline constexpr std::string_view kAutoMatchNeedsHosting =
    "Hosting is off, so your offer stays out of automatic matching. Switch hosting on and it is matched again.";
inline constexpr std::string_view kAutoMatchNeedsFolder =
    "Your offer stays out of automatic matching until the node can use the folder again: put it back where it was, "
    "or reconnect its disk, and the offer is matched again by itself.";

// What the hosting screen's alerts say of a check: a proof the market refused, a miss it counted,
// a retrieval check opened on a held shard, and why the storage folder cannot be read.
inline constexpr std::string_view kProofRefused =
    "The market refused the storage proof as invalid: the shard files it was made from could not be read as they "
    "were stored (missing or changed). Check that the storage folder and its files are in place.";
// The period comes first, then what was missed: "7" and "order 3 slot 1" give "at period 7 for
// order 3 slot 1". The words put the blame on a failed proof, which kMissCountedNoProof does not.
inline constexpr std::string_view kMissCountedProofFailed =
    "The market counted a missed check at period {} for {}: the storage proof of that check failed.";
// Takes the same figures as kMissCountedProofFailed, so the two can be exchanged without touching
// the figures. It gives no cause; kKeepUnlockedToProve adds a possible one, a locked wallet.
inline constexpr std::string_view kMissCountedNoProof =
    "The market counted a missed check at period {} for {}: no proof of it was accepted before its window closed.";
// Opens with "It", so it reads right only after a sentence that names the miss. The 30% is fixed
// in the words here and in kFirstMissCostEach. Of 100 USDG of collateral, a first miss takes 30
// and leaves 70, and another soon after takes those 70.
inline constexpr std::string_view kFirstMissCostOne =
    "It cost 30% of that contract's collateral, paid to the data owner. Another miss soon after ends the contract "
    "and pays the data owner all of the collateral left.";
// The form for a miss that touches several contracts. The share is taken from each contract's own
// collateral: with 100 and 50 USDG locked, the two lose 30 and 15.
inline constexpr std::string_view kFirstMissCostEach =
    "It cost 30% of each contract's collateral, paid to the data owner. Another miss soon after ends the contract "
    "and pays the data owner all of the collateral left.";
inline constexpr std::string_view kKeepUnlockedToProve =
    "If the wallet was locked, keep it unlocked while you host so that the node can sign every proof.";
// The order's number first, then the slot's. The words "order" and "slot" are already there, so
// both go in bare: "12" and "3" give "the shard of order 12 slot 3."
inline constexpr std::string_view kRetrievalAsked = "The data owner asked for part of the shard of order {} slot {}.";
// No full stop follows the mark, so the figure has to be a whole sentence with its own, such as
// kShardFileGone. A bare phrase would run into "Put the folder and its files back".
inline constexpr std::string_view kRetrievalUnanswerable =
    "The node cannot answer it: {} Put the folder and its files back before the deadline; an answer missing at the "
    "deadline counts as a miss.";
// The counterpart of kRetrievalUnanswerable, with the same warning about the deadline. Here the
// user has nothing to put right; there the files must come back first.
inline constexpr std::string_view kRetrievalAnsweredByItself =
    "The node answers on chain by itself; an answer missing at the deadline counts as a miss.";
inline constexpr std::string_view kShardFileGone = "The shard's file is not in the storage folder.";
// The path, then the reason in brackets. The reason goes in without a full stop: "/data" and "No
// such file or directory" give "The storage folder /data is missing (No such file or directory)."
inline constexpr std::string_view kFolderMissing = "The storage folder {} is missing ({}).";
inline constexpr std::string_view kFolderNotAFolder = "The storage folder {} is not a folder.";
inline constexpr std::string_view kFolderUnusable = "The storage folder {} cannot be read or written.";
// A path can exist and still be the wrong place. When a disk is not mounted, its mount point is
// often left as an ordinary empty folder on the system disk, so the path is found but the shards
// are not there.
inline constexpr std::string_view kFolderOnAnotherDisk = "The storage folder {} is on another disk than when it was chosen.";
// Ends an alert about the folder when no contract is held. kFolderContractsAtRisk takes its place
// otherwise; the two contradict each other and cannot stand together.
inline constexpr std::string_view kFolderHoldsNoContract = "No contract is at risk; no new shard is taken in.";
// One mark for the whole list, because fill puts one figure in each mark. Several contracts have
// to be joined beforehand: "order 3 slot 1, order 5 slot 0" goes in as a single figure, without a
// full stop.
inline constexpr std::string_view kFolderContractsAtRisk = "No new shard is taken in. At risk: {}.";
inline constexpr std::string_view kFolderComesBack =
    "Put the folder back where it was, or reconnect its disk, and the node goes on by itself.";

// What the commands of uploads, downloads, the storage folder and the keys refuse with.
inline constexpr std::string_view kUploadCancelled = "The upload was cancelled.";
inline constexpr std::string_view kFileChangedWhilePrepared =
    "The file changed or was deleted while it was being prepared.";
inline constexpr std::string_view kNoFileOrFolder = "File or folder not found.";
// The mark opens the sentence and nothing else in it says which entry is meant, so the figure has
// to name the entry.
inline constexpr std::string_view kEntryNotUploadable = "{}: it cannot be uploaded.";
// A full stop follows the mark, so the reason goes in without one: "disk full" gives "Could not
// pack the folder: disk full." kUnknownCommand, kInvalidRequest and kKeyFileError are built the
// same way.
inline constexpr std::string_view kFolderNotPacked = "Could not pack the folder: {}.";
// The range is fixed in the words and includes both ends: 1 and 64 are in it, 0 and 65 are not.
// kInvalidK names no range, and kShardsAndDurationAboveZero names only the lower bound.
inline constexpr std::string_view kShardCountRange = "k must be between 1 and 64.";
inline constexpr std::string_view kInvalidPrice = "Invalid price.";
inline constexpr std::string_view kInvalidUploadId = "Invalid upload_id.";
inline constexpr std::string_view kNoFile = "File not found.";
inline constexpr std::string_view kUploadStoppedAbnormally = "The upload stopped abnormally.";
inline constexpr std::string_view kOnlyOwnerCancels = "Only the data owner can cancel this order.";
inline constexpr std::string_view kPriceTooLarge = "The price is too large.";
inline constexpr std::string_view kDurationTooLong = "The duration is too long.";
// The total has words of its own because a price and a duration can each be acceptable while their
// product is not; kPriceTooLarge or kDurationTooLong would then blame the wrong entry.
inline constexpr std::string_view kTotalCostTooLarge = "The total cost is too large.";
// Running out of time is not a failure: the transaction can still be mined after the 2 minutes.
// Retry therefore checks the one already sent and does not promise a new order.
// kOrderNotConfirmedYet says the same without a time.
inline constexpr std::string_view kOrderNotConfirmed =
    "The order transaction was not confirmed within 2 minutes. Retry checks it again.";
// The mark in the brackets is the reason for the revert. kTransactionReverted has the same shape
// for transactions in general, and kOrderRevertedFeePaid explains what a revert costs instead of
// why it happened.
inline constexpr std::string_view kOrderReverted = "The order transaction was reverted ({}).";
// To replace a pending transaction, an account sends another one under the same nonce, usually
// with a higher fee. A wallet that picks the nonce itself cannot be relied on for that.
inline constexpr std::string_view kCannotReplaceTransaction = "This wallet cannot replace a transaction.";
// Waiting may mend this one. With kKeyCannotOpenManifest the manifest is there but the key is the
// wrong one, so waiting would not help.
inline constexpr std::string_view kManifestNotYet = "The file manifest is not available yet.";
inline constexpr std::string_view kKeyCannotOpenManifest = "This encryption key cannot open the file's manifest.";
inline constexpr std::string_view kNotMadePublic = "The owner has not made this file public.";
// The path opens the sentence. kStepIsAFile starts with the same words and differs only in its
// advice.
inline constexpr std::string_view kParentIsAFile = "{} is a file, not a folder. Choose a folder on the disk.";
// Three marks for two paths: the parent, the folder to be made, and the parent again. Marks have
// no numbers, so the parent is passed twice: "/mnt/big", "/mnt/big/shards", "/mnt/big". With only
// two figures the last mark would stay in the text as "{}".
inline constexpr std::string_view kParentMissing =
    "The folder {} does not exist, so {} cannot be made in it. Check the path for a typing error, or create {} first.";
inline constexpr std::string_view kStepIsAFile = "{} is a file, not a folder. Choose another folder.";
// The path first, then the reason in brackets, as in kFolderMissing.
inline constexpr std::string_view kFolderNotMade =
    "The folder {} cannot be made ({}). Choose a folder that this account can write to.";
// A relative path is resolved against the directory a process was started in, so "shards" could
// mean one folder today and another after the next start.
inline constexpr std::string_view kStoragePathNotFull =
    "The storage folder must be a full path, starting at the root of a disk.";
inline constexpr std::string_view kNoWalletToSign =
    "No wallet to sign the transaction: create, import or connect one first.";
inline constexpr std::string_view kUnknownCommand = "Unknown command: {}.";
inline constexpr std::string_view kInvalidRequest = "Invalid request: {}.";
// recovery_phrase and private_key are spelled as fields of a request, so the words must follow if
// those fields are renamed. The same goes for upload_id in kInvalidUploadId and order_id in
// kInvalidOrderId.
inline constexpr std::string_view kPhraseOrKey = "Give either recovery_phrase or private_key, not both.";
inline constexpr std::string_view kTypeThreeWords = "Type exactly the 3 words you were asked for, in order.";

// What the commands of orders, MetaMask, retrieval checks, public files, the wallet and speed receipts refuse with.
inline constexpr std::string_view kOrderLostByNetwork =
    "The network lost the order transaction before it was mined. A copy of it may still be mined elsewhere, so "
    "the order may yet be placed and paid. Retry sends it again under the same nonce, so that the order is paid "
    "at most once.";
// An account's nonce can be used by only one mined transaction. If the lost order had nonce 7,
// sending it again under 7 lets at most one of the copies be mined and paid. Once some other
// transaction is mined with nonce 7, the lost order never can be, and only then may the upload go.
inline constexpr std::string_view kLostOrderKept =
    "The network lost the order transaction, but another node may still hold it and mine it until this wallet's "
    "next transaction takes its nonce, so the upload is kept with its shards. Retry sends the order again under "
    "the same nonce, so that it is paid at most once; once another transaction of this wallet has taken that "
    "nonce, the upload can be removed.";
// For an order transaction that is still awaited, where kLostOrderKept is for one the network has
// lost. Dropping the upload at this point could leave a paid order with no shards to send, the
// state that kPlacedWithoutShards reports.
inline constexpr std::string_view kOrderMayStillBeMined =
    "The order transaction of this upload is not confirmed yet and may still be mined, so the upload is kept. Once "
    "it is, its order can be cancelled to take back the payment.";
inline constexpr std::string_view kUploadDidNotStop = "The upload did not stop in time; try again.";
inline constexpr std::string_view kTransactionReverted = "The transaction was reverted ({}).";
// The bridge's answers have their sentences in pairs, one for nothing returned and one for
// something returned that is not acceptable: an account here, a signature in kBridgeNoSignature
// and kBridgeBadSignature, a hash in kBridgeNoHash and kBridgeBadHash.
inline constexpr std::string_view kBridgeNoAccount = "The MetaMask bridge returned no account.";
inline constexpr std::string_view kBridgeBadAccount = "The MetaMask bridge returned an invalid account address.";
inline constexpr std::string_view kSlotNotMatched = "This slot is not matched.";
inline constexpr std::string_view kProviderDidNotAnswer = "The provider did not answer in time.";
inline constexpr std::string_view kOnlyOwnerMakesPublic = "Only the data owner can make this file public.";
// The general form for a field without a sentence of its own. With "price" or "order_id" it gives
// exactly the words of kInvalidPrice or kInvalidOrderId, so rewording this one alone would make
// similar refusals read differently.
inline constexpr std::string_view kInvalidField = "Invalid {}.";
inline constexpr std::string_view kTokenUsdgOrEth = "The token must be USDG or ETH.";
inline constexpr std::string_view kMetaMaskNotUnlockedHere = "A MetaMask wallet is not unlocked in the node.";
// Takes any reason. kKeyFileDamaged, kKeyFileScryptBeyond, kKeyFilePbkdf2Beyond and
// kKeyFileUnreadable already begin with "Key file error:", so putting one of them in as the figure
// would say it twice.
inline constexpr std::string_view kKeyFileError = "Key file error: {}.";
inline constexpr std::string_view kKeyFileMissing = "The wallet key file is missing.";
inline constexpr std::string_view kReceiptsNeedUnlockedWallet = "Signing speed receipts needs an unlocked wallet.";
inline constexpr std::string_view kNoCheckForReceipt = "No check of this contract can carry a speed receipt now.";
inline constexpr std::string_view kPickerOnlyInDesktop = "The file picker is only available in the desktop app.";
inline constexpr std::string_view kInvalidWalletAddress = "Invalid wallet address.";
inline constexpr std::string_view kInvalidOrderId = "Invalid order_id.";

// The chain endpoint, the transactions sent through it and what they left on chain.
inline constexpr std::string_view kNoBaseFee =
    "The chain endpoint {} reports no base fee, so an EIP-1559 transaction cannot be priced.";
// The endpoint, the chain it serves, then the configured chain. The last two look alike, so a swap
// is easy to miss: "1" before "10" must mean that the endpoint serves 1 and the settings ask for
// 10. "Nothing was signed" is a promise to the user, so the sentence fits only before signing.
inline constexpr std::string_view kWrongChain =
    "The chain endpoint {} serves chain {}, not the configured chain {}: nothing was signed.";
inline constexpr std::string_view kCannotSignMessages = "This wallet cannot sign messages.";
inline constexpr std::string_view kBlockNotFound = "Block {} not found.";
inline constexpr std::string_view kNoLatestBlock = "Could not read the latest block.";
// The mark is the earlier transaction. Looking it up before sending anything keeps one operation
// from going out twice while the first transaction can still be mined.
inline constexpr std::string_view kEarlierStillPending =
    "The transaction {} sent earlier for this operation is still pending; it is looked up again before anything is "
    "sent.";
// A call to an address that holds no code succeeds on Ethereum and returns empty data, hence the
// hint about the address. It says "might" because a contract can return nothing as well.
inline constexpr std::string_view kCallReturnedNoData =
    "The call to {} returned no data; the called address might not be a contract.";
// What was called, then the decoder's message without its full stop. Data did come back here,
// unlike in kCallReturnedNoData.
inline constexpr std::string_view kResultNotDecoded = "The result of {} could not be decoded: {}.";
// The request was still in line for its turn, so this tells nothing about the endpoint's health.
// kRpcLimiting is the case where the endpoint itself holds requests back.
inline constexpr std::string_view kTooManyWaitingAtEndpoint =
    "Too many requests are waiting for their turn at the chain endpoint.";
// The endpoint, what it answered with, then the detail. The words do not say "HTTP" here, so a
// status has to bring it along, as in "HTTP 200"; in kEndpointAnsweredHttp it is part of the text
// and the figure is just "503".
inline constexpr std::string_view kEndpointAnswerCutShort =
    "The chain endpoint {} answered {} with an answer cut short: {}.";
// The same three figures as in kEndpointAnswerCutShort. The answer is complete but of the wrong
// kind, for example an HTML page from a proxy in place of JSON.
inline constexpr std::string_view kEndpointAnswerNotRpc =
    "The chain endpoint {} answered {} with something that is not a JSON-RPC reply: {}.";
// The second figure is a length of time and brings its unit, as in "10 s", because the words have
// none.
inline constexpr std::string_view kEndpointSilent = "The chain endpoint {} did not answer within {}.";
inline constexpr std::string_view kEndpointRequestFailed = "The request to the chain endpoint {} failed: {}.";
// Reaching an endpoint goes in steps, each with its own sentence: the name is found, the
// connection made (kEndpointUnreachable), TLS agreed (kEndpointTlsFailed), and the answer read.
// The sentence for the first step that failed is the useful one, as the later steps were not
// reached.
inline constexpr std::string_view kEndpointNotFound = "Cannot find the chain endpoint {}: {}.";
inline constexpr std::string_view kEndpointUnreachable = "Cannot reach the chain endpoint {}: {}.";
inline constexpr std::string_view kEndpointTlsFailed = "The TLS handshake with the chain endpoint {} failed: {}.";
inline constexpr std::string_view kEndpointAnsweredHttp = "The chain endpoint {} answered HTTP {}.";
// The first mark is not the endpoint, as it is in the sentences before, but the part of the answer
// that is invalid; the detail follows it.
inline constexpr std::string_view kEndpointAnswerInvalid = "The chain endpoint's answer has an invalid {}: {}.";
// An empty list is a proper answer to eth_getLogs and means that no log matched. This sentence is
// for an answer that is no list at all.
inline constexpr std::string_view kEndpointNoLogList =
    "The chain endpoint answered eth_getLogs without a list of logs.";
inline constexpr std::string_view kEndpointNoBlockHeader =
    "The chain endpoint answered eth_getBlockByNumber without a block header.";
// The short form of kEndpointUnreachable, without the endpoint and the cause, and with advice for
// the user instead.
inline constexpr std::string_view kRpcUnreachable = "Cannot reach the blockchain RPC. Check the network connection.";
inline constexpr std::string_view kRpcLimiting = "The blockchain RPC is limiting requests. Try again in a moment.";
// The transaction is there but the event expected from it is not. kNoOrderPlacedEvent is the same
// case for an order and has no mark for the transaction.
inline constexpr std::string_view kOpenRetrievalNoLog = "The openRetrieval transaction {} has no RetrievalOpened log.";
inline constexpr std::string_view kNoOrderPlacedEvent = "The order transaction has no OrderPlaced event.";

// The wallet's keys, its key file and MetaMask's bridge.
inline constexpr std::string_view kInvalidPrivateKey = "Invalid private key.";
inline constexpr std::string_view kInvalidPhrase = "This recovery phrase is not valid.";
// A secp256k1 private key is a number from 1 up to the curve's order less one, so 64 hex
// characters can have the shape kWalletSecretShape asks for and still be no key.
inline constexpr std::string_view kPrivateKeyNotSecp256k1 = "The private key is not a valid secp256k1 key.";
inline constexpr std::string_view kWalletLocked = "The wallet is locked. Enter your password to unlock it.";
inline constexpr std::string_view kKeyFileDamaged = "Key file error: the file is damaged or is not a key file.";
// Figures in the order n, r, p. Scrypt takes about 128 * n * r bytes of memory: n 262144 with r 8
// needs 256 MiB, and twice the n needs twice that. A bound on these settings therefore bounds the
// memory that opening a key file can take.
inline constexpr std::string_view kKeyFileScryptBeyond =
    "Key file error: the scrypt settings n {}, r {}, p {} are beyond what a wallet file uses.";
// PBKDF2's rounds cost time and hardly any memory, and the time grows in step with the count, so
// this limit bounds how long opening a file can take.
inline constexpr std::string_view kKeyFilePbkdf2Beyond =
    "Key file error: the PBKDF2 round count {} is beyond what a wallet file uses.";
// The file could not be read, so nothing is said of its contents; kKeyFileDamaged is about
// contents that were read and are not a key file's. kKeyFileMissing covers a file that is not
// there.
inline constexpr std::string_view kKeyFileUnreadable = "Key file error: the file cannot be read.";
inline constexpr std::string_view kInvalidAddress = "Invalid address.";
inline constexpr std::string_view kBridgeNoSignature = "The MetaMask bridge returned no signature.";
// The signer's address can be recovered from an Ethereum signature, so a well-formed signature
// from another account can be told apart by comparing that address with the connected one.
inline constexpr std::string_view kBridgeBadSignature =
    "The MetaMask bridge returned a signature that is not from the connected account.";
inline constexpr std::string_view kBridgeNoHash = "The MetaMask bridge returned no transaction hash.";
inline constexpr std::string_view kBridgeBadHash = "The MetaMask bridge returned an invalid transaction hash.";
// Speaks of the waiting and not of the transaction, which can still be mined after the time is up.
inline constexpr std::string_view kReceiptTimedOut = "Timed out waiting for the transaction receipt.";
inline constexpr std::string_view kBridgeNotRunning = "The local MetaMask bridge is not running yet.";
inline constexpr std::string_view kBrowserTimedOut = "Timed out waiting for MetaMask in the browser.";

// What an upload, its order and its quote refuse or end with. A sentence ending in a figure ends with that figure's own
// words.
inline constexpr std::string_view kSlippageChoices = "Slippage must be 1%, 3%, 5% or 10%.";
inline constexpr std::string_view kOrderNotConfirmedYet =
    "The order transaction is not confirmed yet. Retry checks it again.";
// The node has a hash that the network does not know, so only MetaMask's own list can settle the
// matter. While it is pending there, the user waits; once it is cancelled, failed or gone, nothing
// was paid. "Upload the file again" belongs to the second case alone: in the first it could lead
// to two paid orders.
inline constexpr std::string_view kOrderUnknownToNetwork =
    "The network does not know the order transaction that MetaMask handed back, so the node cannot tell whether it "
    "will still be mined, and keeps the upload with its shards. If MetaMask shows it as pending, wait for it: the "
    "upload goes on once it is mined. If MetaMask shows it as cancelled or failed, or no longer lists it, nothing "
    "was paid for it: upload the file again.";
// States outright that nothing was paid, so it fits only when the transaction can no longer be
// mined. While that is open, kOrderNotConfirmedYet or kLostOrderKept are the right words.
inline constexpr std::string_view kOrderNeverMined =
    "The order transaction was not mined, so nothing was paid. Retry places the order again.";
inline constexpr std::string_view kStoppedInWallet = "The node stopped while MetaMask was asked to place the order.";
// The cancel came after the sending, and a transaction that is out cannot be called back. So the
// order goes its way first, and the part no provider took is cancelled afterwards.
inline constexpr std::string_view kSentBeforeCancel =
    "The order transaction was already sent, so the upload was kept: its shards are sent once the order is "
    "confirmed, and its unmatched part can then be cancelled.";
// "May be" is needed: a transaction sent since then could just as well be some other payment from
// the same wallet. Retry is described as another look and not as a new order, because a second
// order could be paid on top of the first.
inline constexpr std::string_view kWalletSentSince =
    "MetaMask has sent a transaction since it was asked for this order, and it is not on record yet: it may be "
    "this order. The upload goes on by itself once it is; Retry looks again.";
// Retry is not offered: the order exists and is paid for, but there is nothing left to send to its
// providers, so cancelling is the way to the money.
inline constexpr std::string_view kPlacedWithoutShards =
    "The order was placed, but its prepared shards are missing. Cancel the order to take back its payment.";
// No full stop follows the mark, so the figure has to end the sentence itself: "Internal error."
// gives "The upload stopped abnormally: Internal error." kUploadStoppedAbnormally is the form
// without a cause.
inline constexpr std::string_view kUploadStoppedWith = "The upload stopped abnormally: {}";
inline constexpr std::string_view kPreparationStoppedWith = "The preparation stopped abnormally: {}";
inline constexpr std::string_view kInvalidDuration = "Invalid duration.";
inline constexpr std::string_view kInvalidK = "Invalid k.";
inline constexpr std::string_view kInvalidShardSize = "Invalid shard size.";
inline constexpr std::string_view kShardsAndDurationAboveZero = "k and the duration must be greater than 0.";

// What posting an offer, starting hosting and proving a check refuse or end with.
inline constexpr std::string_view kNotEnoughUsdgForCollateral = "Not enough USDG to lock the collateral.";
inline constexpr std::string_view kNetworkNotReady = "The node's network is not ready yet.";
inline constexpr std::string_view kNumberTooLarge = "The number is too large.";
// Like kUploadStoppedWith, this ends in its figure, so a whole sentence such as kHostingNeedsWsl
// or kWebRtcMissing fits without a second full stop.
inline constexpr std::string_view kHostingCannotStart = "Hosting cannot start: {}";
// webrtcbin is an element of a GStreamer plugin, so GStreamer itself can be installed and this one
// still be absent.
inline constexpr std::string_view kWebRtcMissing = "WebRTC: webrtcbin is not installed.";
inline constexpr std::string_view kAutoMatchNeedsWebRtc =
    "Your offer stays out of automatic matching until the WebRTC stack is installed and the node is started again.";
// Proofs and retrieval answers go to the chain, while new shards come in over WebRTC. Without that
// stack, contracts already held go on and only new ones stop, so the words begin with what still
// works.
inline constexpr std::string_view kSignallingMissing =
    "The contracts you hold are still proven and answered, but no new shard comes in until the WebRTC stack is "
    "installed and the node is started again.";
inline constexpr std::string_view kProofShardMissing = "Shard {}/{} is missing, so the proof cannot be generated.";
inline constexpr std::string_view kProofValuesMismatch = "The proof's public values do not match the dataset.";
// "ms" is in the words, so the figure is a bare count: "95000" gives "took 95000 ms".
inline constexpr std::string_view kProofTooSlow = "Generating the proof took {} ms and missed the submission window.";

// What the window is told of a transaction the market contract refused, of the file codec's failures and of
// a failure the node keeps to itself.
inline constexpr std::string_view kNotAllowed = "This wallet is not allowed to do that.";
// An ERC-20 contract lets a spender take tokens only up to the allowance its owner granted, so the
// balance alone is not enough: 50 USDG with an allowance of 20 cannot pay 30. Hence the advice to
// check both.
inline constexpr std::string_view kTransferFailed = "The USDG transfer failed. Check the balance and the allowance.";
inline constexpr std::string_view kSlotNotOpen = "This slot is no longer open.";
inline constexpr std::string_view kProviderNotAutoMatch = "This provider has auto-match turned off.";
// Price, duration and capacity are separate terms of the provider. kPeriodsTooLong and
// kNoCapacityLeft name the other two, so that the user can tell which part of an order to change.
inline constexpr std::string_view kPriceOutOfRange = "The price is outside the range the provider accepts.";
inline constexpr std::string_view kPeriodsTooLong = "The duration is longer than the provider accepts.";
inline constexpr std::string_view kNoCapacityLeft = "The provider has no capacity left for this order.";
inline constexpr std::string_view kAlreadyHoldsSlot = "This provider already holds a slot of this order.";
inline constexpr std::string_view kWindowNotOpen = "The proof submission window is not open.";
inline constexpr std::string_view kRetrievalCooldown =
    "A retrieval challenge was opened recently for this provider; wait for the cooldown.";
inline constexpr std::string_view kDeadlinePassed = "The deadline has passed.";
// The general form, with the reason in brackets, for a refusal that none of the more exact
// sentences before it describes.
inline constexpr std::string_view kMarketRefused = "The market contract refused the transaction ({}).";
inline constexpr std::string_view kFileDataInvalid = "The file data has an invalid format.";
inline constexpr std::string_view kKeyCommitmentMismatch = "The key does not match the file's key commitment.";
// Names both causes because authenticated decryption fails in the same way for changed data and
// for a wrong key. kKeyCommitmentMismatch can blame the key alone, as it compares the key with
// what the file commits to.
inline constexpr std::string_view kDecryptionFailed = "Decryption failed (tampered data or wrong key).";
inline constexpr std::string_view kEncoderInvalidInput = "Invalid input for the file encoder.";
// An erasure code needs a minimum number of shards, whichever they are; below it, nothing can be
// computed from the rest. kTooFewValidShards tells the same shortage from the side of the
// download.
inline constexpr std::string_view kNotEnoughShardsToRebuild = "Not enough shards to rebuild the data.";
inline constexpr std::string_view kErasureFailed = "Erasure coding failed.";
// Has no mark, so a cause passed to fill by mistake is dropped and does not reach the window.
inline constexpr std::string_view kInternalError = "Internal error.";
inline constexpr std::string_view kFileAccessFailed = "File access failed ({}).";
// Here not even the header is complete; kStagedShardShort is about a shard that ends before its
// expected size.
inline constexpr std::string_view kEncryptedFileShort = "The encrypted file is shorter than its header.";
inline constexpr std::string_view kStagedShardShort = "A staged shard ended before its size.";

// What the node's start refuses with: its settings file, the chain endpoint's address, the local
// control port and the relay list, as the start-up failure's dialog shows them.
inline constexpr std::string_view kCannotReadFile = "Cannot read {}: {}.";
// The file's name is part of the words, as in kRelaysInvalid, so the figure is only what is wrong
// with it, without a full stop.
inline constexpr std::string_view kSettingsInvalid = "config.json is invalid: {}.";
// The name in brackets is the setting's place in the settings, section before field.
// provider.capacity_bytes and network.relays_url are written in the same way, so renaming a
// setting means changing its sentence too.
inline constexpr std::string_view kRpcUrlEmpty = "The chain RPC URL (chain.rpc_url) is empty.";
inline constexpr std::string_view kContractAddressesMissing = "The contract addresses are missing.";
inline constexpr std::string_view kProviderSettingsMissing = "Hosting is enabled but the provider settings are missing.";
inline constexpr std::string_view kProviderCapacityZero =
    "The provider capacity (provider.capacity_bytes) must be greater than 0.";
// The quotes around the mark make an empty or blank value visible. They are escaped in the C++
// source, and table_json escapes them again in its JSON through dump().
inline constexpr std::string_view kRelaysUrlNotHttp =
    "The relay list URL (network.relays_url) must be an http(s) URL, not \"{}\".";
// Takes a reason that is not known beforehand. kRpcUrlScheme and kRpcUrlNoHost are the same
// refusal with the reason written out, so they take no figure.
inline constexpr std::string_view kRpcUrlInvalid = "Invalid RPC URL: {}.";
inline constexpr std::string_view kRpcUrlScheme = "Invalid RPC URL: the scheme must be http or https.";
inline constexpr std::string_view kRpcUrlNoHost = "Invalid RPC URL: empty host.";
// Ends in its figure without a full stop, unlike the sentences around it, so the cause must bring
// its own.
inline constexpr std::string_view kControlPortNotOpened = "Could not open the local control port: {}";
inline constexpr std::string_view kRelaysInvalid = "relays.json is invalid: {}.";
// What was to be fetched, then why it failed: the same shape and order as kCannotReadFile.
inline constexpr std::string_view kCannotDownload = "Cannot download {}: {}.";

// One row of kAll, which table_json writes out as one line of the form "name": "text". A new
// constant without a row compiles but does not reach the JSON. The rows hold views of string
// literals, which live as long as the program, so copying a row copies no text and leaves nothing
// dangling.
struct Named {
  // The key in the JSON object, so it has to be unique in the table: many JSON readers keep only
  // one of two equal keys. Changing it breaks whoever looks the sentence up by name, while
  // renaming the C++ constant does not.
  std::string_view name;
  // Holds a template with its marks unfilled, so "{}" appears in the JSON as it stands and a
  // reader there has to fill it by the same rule as fill.
  std::string_view text;
};

// Every sentence above by the name the simulated node reads it under.
inline constexpr std::array kAll = std::to_array<Named>({
    {"no_wallet", kNoWallet},
    {"short_password", kShortPassword},
    {"wrong_password", kWrongPassword},
    {"no_signer", kNoSigner},
    {"wallet_exists", kWalletExists},
    {"wallet_confirmed", kWalletConfirmed},
    {"another_wallet", kAnotherWallet},
    {"wallet_secret_shape", kWalletSecretShape},
    {"files_phrase_only_for_metamask", kFilesPhraseOnlyForMetaMask},
    {"files_phrase_exists", kFilesPhraseExists},
    {"files_phrase_confirmed", kFilesPhraseConfirmed},
    {"another_files_phrase", kAnotherFilesPhrase},
    {"files_phrase_word_count", kFilesPhraseWordCount},
    {"metamask_needs_files_phrase", kMetaMaskNeedsFilesPhrase},
    {"key_locked", kKeyLocked},
    {"no_wallet_to_confirm", kNoWalletToConfirm},
    {"confirm_words", kConfirmWords},
    {"confirm_words_before_upload", kConfirmWordsBeforeUpload},
    {"no_phrase_to_confirm", kNoPhraseToConfirm},
    {"hosting_needs_node_wallet", kHostingNeedsNodeWallet},
    {"no_files_phrase_yet", kNoFilesPhraseYet},
    {"bad_recipient", kBadRecipient},
    {"not_enough_usdg", kNotEnoughUsdg},
    {"not_enough_eth_for_fee", kNotEnoughEthForFee},
    {"only_https", kOnlyHttps},
    {"no_market_price", kNoMarketPrice},
    {"order_costs_more", kOrderCostsMore},
    {"order_not_found", kOrderNotFound},
    {"order_eth_fee", kOrderEthFee},
    {"price_above_zero", kPriceAboveZero},
    {"duration_range", kDurationRange},
    {"upload_gone", kUploadGone},
    {"retry_only_failed", kRetryOnlyFailed},
    {"remove_only_failed", kRemoveOnlyFailed},
    {"already_public", kAlreadyPublic},
    {"slot_got_its_shard", kSlotGotItsShard},
    {"not_enough_providers", kNotEnoughProviders},
    {"too_few_valid_shards", kTooFewValidShards},
    {"no_shard_came", kNoShardCame},
    {"order_reverted_fee_paid", kOrderRevertedFeePaid},
    {"order_in_pool", kOrderInPool},
    {"cancel_while_placing", kCancelWhilePlacing},
    {"cancel_only_waiting", kCancelOnlyWaiting},
    {"rejected_in_metamask", kRejectedInMetaMask},
    {"reject_earlier", kRejectEarlier},
    {"cancel_asked_in_wallet", kCancelAskedInWallet},
    {"cancel_unanswered", kCancelUnanswered},
    {"wallet_may_send", kWalletMaySend},
    {"account_left", kAccountLeft},
    {"market_rejected_parameters", kMarketRejectedParameters},
    {"order_not_on_chain", kOrderNotOnChain},
    {"nothing_to_cancel", kNothingToCancel},
    {"no_storage", kNoStorage},
    {"allocation_above_zero", kAllocationAboveZero},
    {"allocation_above_free", kAllocationAboveFree},
    {"allocate_held_shards", kAllocateHeldShards},
    {"shards_kept_in", kShardsKeptIn},
    {"collateral_after_end", kCollateralAfterEnd},
    {"capacity_above_free", kCapacityAboveFree},
    {"hosting_needs_wsl", kHostingNeedsWsl},
    {"no_offer_posted", kNoOfferPosted},
    {"no_active_offer", kNoActiveOffer},
    {"hosting_paused", kHostingPaused},
    {"auto_match_needs_hosting", kAutoMatchNeedsHosting},
    {"auto_match_needs_folder", kAutoMatchNeedsFolder},
    {"proof_refused", kProofRefused},
    {"miss_counted_proof_failed", kMissCountedProofFailed},
    {"miss_counted_no_proof", kMissCountedNoProof},
    {"first_miss_cost_one", kFirstMissCostOne},
    {"first_miss_cost_each", kFirstMissCostEach},
    {"keep_unlocked_to_prove", kKeepUnlockedToProve},
    {"retrieval_asked", kRetrievalAsked},
    {"retrieval_unanswerable", kRetrievalUnanswerable},
    {"retrieval_answered_by_itself", kRetrievalAnsweredByItself},
    {"shard_file_gone", kShardFileGone},
    {"folder_missing", kFolderMissing},
    {"folder_not_a_folder", kFolderNotAFolder},
    {"folder_unusable", kFolderUnusable},
    {"folder_on_another_disk", kFolderOnAnotherDisk},
    {"folder_holds_no_contract", kFolderHoldsNoContract},
    {"folder_contracts_at_risk", kFolderContractsAtRisk},
    {"folder_comes_back", kFolderComesBack},
    {"upload_cancelled", kUploadCancelled},
    {"file_changed_while_prepared", kFileChangedWhilePrepared},
    {"no_file_or_folder", kNoFileOrFolder},
    {"entry_not_uploadable", kEntryNotUploadable},
    {"folder_not_packed", kFolderNotPacked},
    {"shard_count_range", kShardCountRange},
    {"invalid_price", kInvalidPrice},
    {"invalid_upload_id", kInvalidUploadId},
    {"no_file", kNoFile},
    {"upload_stopped_abnormally", kUploadStoppedAbnormally},
    {"only_owner_cancels", kOnlyOwnerCancels},
    {"price_too_large", kPriceTooLarge},
    {"duration_too_long", kDurationTooLong},
    {"total_cost_too_large", kTotalCostTooLarge},
    {"order_not_confirmed", kOrderNotConfirmed},
    {"order_reverted", kOrderReverted},
    {"cannot_replace_transaction", kCannotReplaceTransaction},
    {"manifest_not_yet", kManifestNotYet},
    {"key_cannot_open_manifest", kKeyCannotOpenManifest},
    {"not_made_public", kNotMadePublic},
    {"parent_is_a_file", kParentIsAFile},
    {"parent_missing", kParentMissing},
    {"step_is_a_file", kStepIsAFile},
    {"folder_not_made", kFolderNotMade},
    {"storage_path_not_full", kStoragePathNotFull},
    {"no_wallet_to_sign", kNoWalletToSign},
    {"unknown_command", kUnknownCommand},
    {"invalid_request", kInvalidRequest},
    {"phrase_or_key", kPhraseOrKey},
    {"type_three_words", kTypeThreeWords},
    {"order_lost_by_network", kOrderLostByNetwork},
    {"lost_order_kept", kLostOrderKept},
    {"order_may_still_be_mined", kOrderMayStillBeMined},
    {"upload_did_not_stop", kUploadDidNotStop},
    {"transaction_reverted", kTransactionReverted},
    {"bridge_no_account", kBridgeNoAccount},
    {"bridge_bad_account", kBridgeBadAccount},
    {"slot_not_matched", kSlotNotMatched},
    {"provider_did_not_answer", kProviderDidNotAnswer},
    {"only_owner_makes_public", kOnlyOwnerMakesPublic},
    {"invalid_field", kInvalidField},
    {"token_usdg_or_eth", kTokenUsdgOrEth},
    {"metamask_not_unlocked_here", kMetaMaskNotUnlockedHere},
    {"key_file_error", kKeyFileError},
    {"key_file_missing", kKeyFileMissing},
    {"receipts_need_unlocked_wallet", kReceiptsNeedUnlockedWallet},
    {"no_check_for_receipt", kNoCheckForReceipt},
    {"picker_only_in_desktop", kPickerOnlyInDesktop},
    {"invalid_wallet_address", kInvalidWalletAddress},
    {"invalid_order_id", kInvalidOrderId},
    {"no_base_fee", kNoBaseFee},
    {"wrong_chain", kWrongChain},
    {"cannot_sign_messages", kCannotSignMessages},
    {"block_not_found", kBlockNotFound},
    {"no_latest_block", kNoLatestBlock},
    {"earlier_still_pending", kEarlierStillPending},
    {"call_returned_no_data", kCallReturnedNoData},
    {"result_not_decoded", kResultNotDecoded},
    {"too_many_waiting_at_endpoint", kTooManyWaitingAtEndpoint},
    {"endpoint_answer_cut_short", kEndpointAnswerCutShort},
    {"endpoint_answer_not_rpc", kEndpointAnswerNotRpc},
    {"endpoint_silent", kEndpointSilent},
    {"endpoint_request_failed", kEndpointRequestFailed},
    {"endpoint_not_found", kEndpointNotFound},
    {"endpoint_unreachable", kEndpointUnreachable},
    {"endpoint_tls_failed", kEndpointTlsFailed},
    {"endpoint_answered_http", kEndpointAnsweredHttp},
    {"endpoint_answer_invalid", kEndpointAnswerInvalid},
    {"endpoint_no_log_list", kEndpointNoLogList},
    {"endpoint_no_block_header", kEndpointNoBlockHeader},
    {"rpc_unreachable", kRpcUnreachable},
    {"rpc_limiting", kRpcLimiting},
    {"open_retrieval_no_log", kOpenRetrievalNoLog},
    {"no_order_placed_event", kNoOrderPlacedEvent},
    {"invalid_private_key", kInvalidPrivateKey},
    {"invalid_phrase", kInvalidPhrase},
    {"private_key_not_secp256k1", kPrivateKeyNotSecp256k1},
    {"wallet_locked", kWalletLocked},
    {"key_file_damaged", kKeyFileDamaged},
    {"key_file_scrypt_beyond", kKeyFileScryptBeyond},
    {"key_file_pbkdf2_beyond", kKeyFilePbkdf2Beyond},
    {"key_file_unreadable", kKeyFileUnreadable},
    {"invalid_address", kInvalidAddress},
    {"bridge_no_signature", kBridgeNoSignature},
    {"bridge_bad_signature", kBridgeBadSignature},
    {"bridge_no_hash", kBridgeNoHash},
    {"bridge_bad_hash", kBridgeBadHash},
    {"receipt_timed_out", kReceiptTimedOut},
    {"bridge_not_running", kBridgeNotRunning},
    {"browser_timed_out", kBrowserTimedOut},
    {"slippage_choices", kSlippageChoices},
    {"order_not_confirmed_yet", kOrderNotConfirmedYet},
    {"order_unknown_to_network", kOrderUnknownToNetwork},
    {"order_never_mined", kOrderNeverMined},
    {"stopped_in_wallet", kStoppedInWallet},
    {"sent_before_cancel", kSentBeforeCancel},
    {"wallet_sent_since", kWalletSentSince},
    {"placed_without_shards", kPlacedWithoutShards},
    {"upload_stopped_with", kUploadStoppedWith},
    {"preparation_stopped_with", kPreparationStoppedWith},
    {"invalid_duration", kInvalidDuration},
    {"invalid_k", kInvalidK},
    {"invalid_shard_size", kInvalidShardSize},
    {"shards_and_duration_above_zero", kShardsAndDurationAboveZero},
    {"not_enough_usdg_for_collateral", kNotEnoughUsdgForCollateral},
    {"network_not_ready", kNetworkNotReady},
    {"number_too_large", kNumberTooLarge},
    {"hosting_cannot_start", kHostingCannotStart},
    {"webrtc_missing", kWebRtcMissing},
    {"auto_match_needs_webrtc", kAutoMatchNeedsWebRtc},
    {"signalling_missing", kSignallingMissing},
    {"proof_shard_missing", kProofShardMissing},
    {"proof_values_mismatch", kProofValuesMismatch},
    {"proof_too_slow", kProofTooSlow},
    {"not_allowed", kNotAllowed},
    {"transfer_failed", kTransferFailed},
    {"slot_not_open", kSlotNotOpen},
    {"provider_not_auto_match", kProviderNotAutoMatch},
    {"price_out_of_range", kPriceOutOfRange},
    {"periods_too_long", kPeriodsTooLong},
    {"no_capacity_left", kNoCapacityLeft},
    {"already_holds_slot", kAlreadyHoldsSlot},
    {"window_not_open", kWindowNotOpen},
    {"retrieval_cooldown", kRetrievalCooldown},
    {"deadline_passed", kDeadlinePassed},
    {"market_refused", kMarketRefused},
    {"file_data_invalid", kFileDataInvalid},
    {"key_commitment_mismatch", kKeyCommitmentMismatch},
    {"decryption_failed", kDecryptionFailed},
    {"encoder_invalid_input", kEncoderInvalidInput},
    {"not_enough_shards_to_rebuild", kNotEnoughShardsToRebuild},
    {"erasure_failed", kErasureFailed},
    {"internal_error", kInternalError},
    {"file_access_failed", kFileAccessFailed},
    {"encrypted_file_short", kEncryptedFileShort},
    {"staged_shard_short", kStagedShardShort},
    {"cannot_read_file", kCannotReadFile},
    {"settings_invalid", kSettingsInvalid},
    {"rpc_url_empty", kRpcUrlEmpty},
    {"contract_addresses_missing", kContractAddressesMissing},
    {"provider_settings_missing", kProviderSettingsMissing},
    {"provider_capacity_zero", kProviderCapacityZero},
    {"relays_url_not_http", kRelaysUrlNotHttp},
    {"rpc_url_invalid", kRpcUrlInvalid},
    {"rpc_url_scheme", kRpcUrlScheme},
    {"rpc_url_no_host", kRpcUrlNoHost},
    {"control_port_not_opened", kControlPortNotOpened},
    {"relays_invalid", kRelaysInvalid},
    {"cannot_download", kCannotDownload},
});

// `text` with its "{}" marks replaced by `figures` in order; marks left over stay as they are.
std::string fill(std::string_view text, std::initializer_list<std::string_view> figures);

// The table as the JSON object the simulated node reads: {"name": "text", ...} in the table's order,
// one entry a line.
std::string table_json();

}  // namespace vortan::sentence
