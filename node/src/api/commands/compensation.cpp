#include "api/commands/compensation.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/commands/request.hpp"
#include "api/error.hpp"
#include "api/views/challenges.hpp"
#include "api/views/compensation.hpp"
#include "api/views/records.hpp"
#include "api/views/values.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/sentences.hpp"
#include "chain/calls.hpp"
#include "chain/client.hpp"
#include "chain/events.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/service.hpp"
#include "features/retrieval_challenge/service.hpp"
#include "features/slashing_watch/service.hpp"
#include "features/wallet/amounts.hpp"
#include "features/wallet/service.hpp"

namespace vortan::api::commands {
namespace {

// The events that give the owner compensation rows. Only the owner's own orders make them, so
// the list holds every one: no count of other events can push one out.
const std::vector<std::string> kCompensationEvents = {"Slashed", "OrderCancelled", "RetrievalOpened"};

struct CheckProviderReq {
  std::string order_id;  // decimal text
  std::uint32_t slot = 0;
};

// The wallet's files, for their names only: none when they cannot be read.
runtime::Task<std::vector<features::orders::FileEntry>> file_names(const features::wallet::WalletState& wallet,
                                                                   const features::orders::OrderService& orders) {
  std::vector<features::orders::FileEntry> files;
  try {
    std::string owner = views::wallet_address_text(wallet);
    files = co_await orders.list_files(std::move(owner));
  } catch (const NodeError&) {
    // Names are a courtesy of the lists: without them every name shows empty.
  }
  co_return files;
}

std::string_view file_name_of(const std::vector<features::orders::FileEntry>& files, std::int64_t order_id) {
  const auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.order_id == order_id; });
  return file == files.end() ? std::string_view() : std::string_view(file->name);
}

// The address a claim is made for. A locked in-node wallet, whose address is known, can sign no
// report: it is asked to unlock rather than answered that nothing was reported.
runtime::Task<chain::Address> claiming_address(features::wallet::WalletState& wallet) {
  const auto address = wallet.address();
  if (!address) throw features::wallet::service::no_wallet_error(ErrorCode::Locked);
  const auto info = co_await features::wallet::service::wallet_info(wallet);
  if (info && !info->unlocked) throw features::wallet::service::wallet_locked_error();
  co_return *address;
}

// The USDG the transactions `hashes` ("0x" hex) moved to `to`: the token's Transfer logs in their
// receipts. A transaction whose receipt cannot be had adds nothing. Throws NodeError (Chain) of a
// receipt read.
runtime::Task<chain::U256> paid_by(const chain::ChainClient& chain, const chain::Address& to,
                                   const std::vector<std::string>& hashes) {
  const chain::Address& token = chain.address_of(chain::Contract::Usdg);
  chain::U256 total = 0;
  for (const auto& text : hashes) {
    const auto receipt = co_await chain.receipt(hex::parse_hex32(text));
    if (!receipt || !receipt->succeeded()) continue;
    for (const auto& log : receipt->logs) {
      if (log.address != token) continue;
      std::optional<chain::events::Transfer> transfer;
      try {
        transfer = chain::events::decode_log<chain::events::Transfer>(log.topics, log.data);
      } catch (const chain::abi::DecodeError&) {
        continue;
      }
      if (transfer->to == to) total += transfer->value;
    }
  }
  co_return total;
}

}  // namespace

runtime::Task<nlohmann::json> check_provider(
    const features::retrieval_challenge::RetrievalChallengeService& challenges, const nlohmann::json& req) {
  using R = CheckProviderReq;
  const auto request = read_request<R>(req, "struct R", json::required("order_id", &R::order_id),
                                       json::required("slot", &R::slot));
  const std::uint64_t order_id = features::wallet::parse_u64(request.order_id, "order_id");
  const auto outcome = co_await challenges.open_challenge(order_id, request.slot);
  co_return views::challenge_outcome_json(outcome);
}

runtime::Task<nlohmann::json> check_slot_holder(const features::wallet::WalletState& wallet,
                                                const features::orders::OrderService& orders,
                                                const features::retrieval_challenge::RetrievalChallengeService& challenges,
                                                const nlohmann::json& req) {
  using R = CheckProviderReq;
  const auto request = read_request<R>(req, "struct R", json::required("order_id", &R::order_id),
                                       json::required("slot", &R::slot));
  const std::uint64_t order_id = features::wallet::parse_u64(request.order_id, "order_id");
  const auto files = co_await orders.list_files(views::wallet_address_text(wallet));
  const auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) {
    return f.order_id >= 0 && static_cast<std::uint64_t>(f.order_id) == order_id;
  });
  const bool unsent = file != files.end() && std::any_of(file->unsent_slots.begin(), file->unsent_slots.end(),
                                                         [&](const auto& s) { return s.slot == request.slot; });
  if (!unsent) throw NodeError::invalid_input(std::string(sentence::kSlotGotItsShard));
  const auto outcome = co_await challenges.open_challenge(order_id, request.slot);
  co_return views::challenge_outcome_json(outcome);
}

runtime::Task<nlohmann::json> list_retrieval_challenges(
    const features::wallet::WalletState& wallet, const features::orders::OrderService& orders,
    const features::chain_sync::ChainSyncService& mirror,
    const features::retrieval_challenge::RetrievalChallengeService& challenges) {
  const auto files = co_await file_names(wallet, orders);
  const auto rows = co_await challenges.list_challenges();
  std::map<std::int64_t, std::vector<features::chain_sync::ChainSlot>> slots_by_order;
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& row : rows) {
    auto known = slots_by_order.find(row.order_id);
    if (known == slots_by_order.end()) {
      auto slots = co_await mirror.list_slots(static_cast<std::uint64_t>(std::max<std::int64_t>(row.order_id, 0)));
      known = slots_by_order.emplace(row.order_id, std::move(slots)).first;
    }
    const auto& slots = known->second;
    // The slot's provider whatever its state now: a settled challenge still names whom it tested.
    const auto slot = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.slot == row.slot; });
    const std::optional<std::string> provider = slot == slots.end() ? std::nullopt : slot->provider;
    entries.push_back(views::retrieval_challenge_json(row, provider, file_name_of(files, row.order_id)));
  }
  co_return entries;
}

runtime::Task<nlohmann::json> list_compensations(const features::wallet::WalletState& wallet,
                                                 const features::orders::OrderService& orders,
                                                 const features::chain_sync::ChainSyncService& mirror) {
  const std::string me = views::wallet_address_text(wallet);
  const auto files = co_await file_names(wallet, orders);
  nlohmann::json rows = nlohmann::json::array();
  if (me.empty()) co_return rows;
  const auto events = co_await mirror.list_events_named(kCompensationEvents, me);
  for (const auto& event : events) {
    for (auto& row : views::compensation_rows(event, me, files)) rows.push_back(std::move(row));
  }
  co_return rows;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<nlohmann::json> claim_compensation(
    features::wallet::WalletState& wallet, const chain::ChainClient& chain, features::slashing_watch::SlashingWatch& watch,
    const features::retrieval_challenge::RetrievalChallengeService& challenges) {
  const chain::Address address = co_await claiming_address(wallet);

  // Either pass may fail part-way; the reports it had sent by then were sent all the same. What kept
  // a report due from being sent is told with the answer, never dropped: a claim that sent nothing
  // for want of gas, or because the endpoint or the wallet refused, would otherwise read as
  // nothing overdue while the report still waits.
  std::vector<std::string> sent;
  std::optional<NodeError> failure;
  std::uint64_t sending = 0;
  try {
    // The user's own scan: reports turned down in the wallet before are asked for again.
    auto scan = co_await features::slashing_watch::scan_once(watch, features::slashing_watch::ScanReason::User);
    sent = std::move(scan.sent);
    failure = std::move(scan.first_error);
    sending = scan.in_other_scan;
  } catch (const NodeError& error) {
    failure = error;
  }
  std::vector<std::string> settled;
  try {
    co_await challenges.sweep_expired(settled);
  } catch (const NodeError& error) {
    // The sweep stops at its first failing row; the reports before it are in `settled`.
    if (!failure) failure = error;
  }
  sent.insert(sent.end(), settled.begin(), settled.end());

  // What the claim's own reports paid in, from their receipts: the balance meanwhile also moves
  // with every other payment in or out of the wallet (a refund, an upload, the watch's own report).
  const chain::U256 received = co_await paid_by(chain, address, sent);
  // Every report mined counts, also one of a pass that failed later: the user is told of what was
  // sent and paid, not only of the passes that ran to their end. The hashes are not listed.
  const auto reported = sent.size();
  co_return nlohmann::json{{"failure", failure ? nlohmann::json(error::user_message(*failure)) : nlohmann::json()},
                           {"received", chain::amount_text(received)},
                           {"reported", reported},
                           {"sending", sending},
                           {"tx_hashes", nlohmann::json::array()}};
}
#pragma GCC diagnostic pop

}  // namespace vortan::api::commands
