// The data owner's commands for testing its providers and collecting what the market owes it: a
// retrieval check of one slot's provider, the list of the challenges it opened, the list of the
// payments the market made back to it, and the claim that reports every missed proof and settles
// every expired challenge at once. Each answers JSON or throws NodeError; the two lists are
// read-only, the check and the claim are not.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/runtime/task.hpp"

namespace vortan::chain {
class ChainClient;
}
namespace vortan::features {
namespace chain_sync {
class ChainSyncService;
}
namespace orders {
class OrderService;
}
namespace retrieval_challenge {
class RetrievalChallengeService;
}
namespace slashing_watch {
class SlashingWatch;
}
namespace wallet {
class WalletState;
}
}  // namespace vortan::features

namespace vortan::api::commands {

// {order_id, slot} -> {challenge_id, leaf_count, leaf_start, outcome}: the provider asked directly,
// a challenge opened on chain when it does not answer. InvalidInput "Invalid order_id." for an id
// that is no decimal u64; the check's own errors (RetrievalChallengeService::open_challenge).
runtime::Task<nlohmann::json> check_provider(const features::retrieval_challenge::RetrievalChallengeService& challenges,
                                             const nlohmann::json& req);

// {order_id, slot} -> as check_provider, for a slot of the wallet's files that a provider took
// without receiving its shard from this node (FileEntry::unsent_slots): the window's way to have
// such a holder show that it keeps the shard. Such a slot looks like a delivery that never
// happened; this is the owner's way to ask its holder to show the shard. InvalidInput "Invalid
// order_id." as check_provider, and "This slot's provider received its shard from this node." for
// any other slot.
runtime::Task<nlohmann::json> check_slot_holder(const features::wallet::WalletState& wallet,
                                                const features::orders::OrderService& orders,
                                                const features::retrieval_challenge::RetrievalChallengeService& challenges,
                                                const nlohmann::json& req);

// The owner's challenges, highest id first (api::views::retrieval_challenge_json), each with the
// provider of its slot in the mirror and the name of its file (empty when the files list cannot be
// had). Throws NodeError (Db) of the challenge and slot reads.
runtime::Task<nlohmann::json> list_retrieval_challenges(
    const features::wallet::WalletState& wallet, const features::orders::OrderService& orders,
    const features::chain_sync::ChainSyncService& mirror,
    const features::retrieval_challenge::RetrievalChallengeService& challenges);

// The compensation rows (api::views::compensation_rows) of the newest 10,000 mirrored events of
// the wallet, newest first; none without a wallet. Throws NodeError (Db) of the event read.
runtime::Task<nlohmann::json> list_compensations(const features::wallet::WalletState& wallet,
                                                 const features::orders::OrderService& orders,
                                                 const features::chain_sync::ChainSyncService& mirror);

// One missed-proof scan and one sweep of the expired challenges, now:
// {failure, received, reported, sending, tx_hashes}, `received` the USDG that the reports it sent
// paid into the wallet, from their receipts ("0" for none), `reported` the number of reports the
// two sent, `sending` the number of checks whose report the node's background watch was working
// on meanwhile (left to it), `tx_hashes` empty, `failure` null when every report due was sent,
// else the interface's sentence for the first failure that kept one from being sent (a report's
// send, a check skipped, a pass that ended early; such a report is kept and tried again). A pass
// that fails adds only the reports it had sent. Throws NodeError: Locked without a wallet address
// (before anything is read), Chain of a receipt read.
runtime::Task<nlohmann::json> claim_compensation(
    features::wallet::WalletState& wallet, const chain::ChainClient& chain, features::slashing_watch::SlashingWatch& watch,
    const features::retrieval_challenge::RetrievalChallengeService& challenges);

}  // namespace vortan::api::commands
