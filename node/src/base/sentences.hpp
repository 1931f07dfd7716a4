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
inline constexpr std::string_view kShortPassword = "The password needs at least 8 characters.";
inline constexpr std::string_view kWrongPassword = "Wrong password.";
inline constexpr std::string_view kNoSigner = "The wallet is locked or not connected.";
inline constexpr std::string_view kWalletExists =
    "This computer already has a wallet. Unlock it with your password, or use its 12 words to reset the password.";
inline constexpr std::string_view kWalletConfirmed =
    "This wallet's 12 words are already confirmed, so it cannot be replaced. Unlock it with your password, or use its "
    "12 words to reset the password.";
inline constexpr std::string_view kAnotherWallet =
    "This computer already uses another wallet. Type that wallet's own 12 words to reset its password.";
inline constexpr std::string_view kWalletSecretShape =
    "Enter a 12 to 24 word recovery phrase or a 64-character hex private key.";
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
inline constexpr std::string_view kFilesPhraseWordCount = "The files phrase must have exactly 12 words.";
inline constexpr std::string_view kMetaMaskNeedsFilesPhrase =
    "MetaMask users need to create or import their 12-word files phrase.";
inline constexpr std::string_view kKeyLocked = "The encryption key is locked. Enter your password to unlock it.";
inline constexpr std::string_view kNoWalletToConfirm = "Create, import or connect a wallet first.";
inline constexpr std::string_view kConfirmWords = "Confirm your 12 words (type the 3 words you are asked for).";
inline constexpr std::string_view kConfirmWordsBeforeUpload =
    "Confirm your 12 words first (type the 3 words you are asked for), then upload.";
inline constexpr std::string_view kNoPhraseToConfirm = "There is no new phrase waiting for confirmation.";
inline constexpr std::string_view kHostingNeedsNodeWallet =
    "Hosting needs a wallet created or imported in the node; MetaMask can only rent storage.";
inline constexpr std::string_view kNoFilesPhraseYet = "No files phrase yet: create or import your 12 words first.";

// Sending and paying.
inline constexpr std::string_view kBadRecipient = "Invalid recipient address.";
inline constexpr std::string_view kNotEnoughUsdg = "Not enough USDG in the wallet.";
inline constexpr std::string_view kNotEnoughEthForFee = "Not enough ETH to pay the network fee.";
inline constexpr std::string_view kOnlyHttps = "Only https links can be opened.";

// Renting.
inline constexpr std::string_view kNoMarketPrice = "There are no fitting offers yet to get a market price.";
inline constexpr std::string_view kOrderCostsMore = "Not enough USDG for this order: it locks {} and the wallet has {}.";
inline constexpr std::string_view kOrderNotFound = "Order not found.";
inline constexpr std::string_view kOrderEthFee =
    "Not enough ETH for the network fee: about {} is needed and the wallet has {}.";
inline constexpr std::string_view kPriceAboveZero = "The price must be greater than 0.";
inline constexpr std::string_view kDurationRange = "The duration must be between 1 and {} base periods (400 days).";
inline constexpr std::string_view kUploadGone = "This upload is no longer in the list.";
inline constexpr std::string_view kRetryOnlyFailed = "Only a failed or interrupted upload can be retried.";
inline constexpr std::string_view kRemoveOnlyFailed =
    "Only a failed or interrupted upload can be removed; cancel it instead.";
inline constexpr std::string_view kAlreadyPublic = "This file is already public.";
inline constexpr std::string_view kSlotGotItsShard = "This slot's provider received its shard from this node.";
inline constexpr std::string_view kTooFewValidShards = "Could not get enough valid shards to rebuild the file.";
inline constexpr std::string_view kNoShardCame =
    "No provider sent a shard of this file, so it could not be rebuilt.";
inline constexpr std::string_view kOrderRevertedFeePaid =
    "The order transaction was reverted, so no order was placed, but its network fee was paid. Retry places the "
    "order again and pays a fee again.";
// An order transaction the endpoint holds and no block has taken yet.
inline constexpr std::string_view kOrderInPool =
    "The order transaction is waiting in the pool to be mined. The upload goes on by itself once it is.";
inline constexpr std::string_view kCancelWhilePlacing =
    "The order is already being placed on-chain. Once it is listed, cancel its unmatched part instead.";
inline constexpr std::string_view kCancelOnlyWaiting =
    "Only an upload that is waiting, being prepared or waiting for MetaMask can be cancelled; remove it instead.";

// MetaMask's answers to an order it was asked to send.
inline constexpr std::string_view kRejectedInMetaMask = "Rejected in MetaMask.";
inline constexpr std::string_view kRejectEarlier =
    "MetaMask is asked again for this order, and may still show the earlier request for it too: reject the "
    "earlier one there first, then confirm this one. Confirming both places two orders and pays twice.";
inline constexpr std::string_view kCancelAskedInWallet =
    "Cancel asked, but MetaMask still holds the request for this order. Reject it there and the upload is "
    "cancelled; confirm it there and the order is placed and paid, and the upload goes on.";
inline constexpr std::string_view kCancelUnanswered =
    "Cancel asked, but MetaMask never answered the request for this order.";
inline constexpr std::string_view kWalletMaySend =
    "MetaMask may still send this order if it still shows the request there, so the upload is kept with its "
    "shards: an order sent from there is recorded and goes on. Retry asks MetaMask again: reject the earlier "
    "request there first, since confirming both places two orders (an order it already sent is found first, "
    "not placed again). Once MetaMask has answered, or the wallet has sent a later transaction, the upload can be "
    "removed.";
inline constexpr std::string_view kAccountLeft =
    "MetaMask was asked for this order from the account {}, which may still send it, and now uses another one. "
    "Switch MetaMask back to that account and Retry: the order is asked for there again, and the earlier request "
    "stays watched.";

// The market contract's refusals.
inline constexpr std::string_view kMarketRejectedParameters = "The market contract rejected the parameters.";
inline constexpr std::string_view kOrderNotOnChain = "Order not found on chain.";
inline constexpr std::string_view kNothingToCancel = "There is nothing left to cancel in this order.";

// Hosting.
inline constexpr std::string_view kNoStorage = "Choose a storage folder first.";
inline constexpr std::string_view kAllocationAboveZero = "The allocated space must be greater than 0.";
inline constexpr std::string_view kAllocationAboveFree = "The allocated space is larger than the free space on that disk.";
inline constexpr std::string_view kAllocateHeldShards = "Allocate at least the {} GB already holding shards.";
inline constexpr std::string_view kShardsKeptIn =
    "The shards of the contracts you hold are kept in {}, so the storage folder stays there until they have ended. "
    "You can change how much space it may fill: choose that folder again with another size.";
inline constexpr std::string_view kCollateralAfterEnd =
    "Collateral can be withdrawn only after the contract ends and its last check is settled.";
inline constexpr std::string_view kCapacityAboveFree =
    "The offered capacity ({} bytes) is larger than the free storage ({} bytes).";
inline constexpr std::string_view kHostingNeedsWsl = "Hosting on Windows needs WSL to generate proofs.";
inline constexpr std::string_view kNoOfferPosted = "No offer has been posted yet.";
inline constexpr std::string_view kNoActiveOffer = "This provider has no active offer.";
inline constexpr std::string_view kHostingPaused = "Hosting is paused until you unlock your wallet.";
inline constexpr std::string_view kAutoMatchNeedsHosting =
    "Hosting is off, so your offer stays out of automatic matching. Switch hosting on and it is matched again.";
inline constexpr std::string_view kAutoMatchNeedsFolder =
    "Your offer stays out of automatic matching until the node can use the folder again: put it back where it was, "
    "or reconnect its disk, and the offer is matched again by itself.";

struct Named {
  std::string_view name;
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
});

// `text` with its "{}" marks replaced by `figures` in order; marks left over stay as they are.
std::string fill(std::string_view text, std::initializer_list<std::string_view> figures);

// The table as the JSON object the simulated node reads: {"name": "text", ...} in the table's order,
// one entry a line.
std::string table_json();

}  // namespace vortan::sentence
