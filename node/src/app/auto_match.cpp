#include "app/auto_match.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "app/hosting.hpp"
#include "base/logging.hpp"
#include "base/runtime/waits.hpp"
#include "features/offers/service.hpp"
#include "features/wallet/service.hpp"
#include "store/db/settings.hpp"

namespace vortan::app {
namespace {

constexpr logging::Logger kLog("vortan_node::app");
// How often the task looks whether a locked wallet has been unlocked.
constexpr runtime::Duration kSignerPoll = std::chrono::seconds(1);
// How long the task waits after the chain refused a change, doubling each time.
constexpr runtime::Duration kRetryFirst = std::chrono::seconds(1);
constexpr runtime::Duration kRetryMost = std::chrono::seconds(60);

runtime::Task<std::optional<std::string>> setting(NodeState& node, std::string_view key) {
  co_return co_await db::kv_get(node.pool, std::string(key));
}

runtime::Task<void> store_setting(NodeState& node, std::string_view key, bool one) {
  co_await db::kv_set(node.pool, std::string(key), one ? "1" : "0");
}

// The user's word, from this writing (`word`) or the last one; the offer's flag `current` (or an
// "on" the switch held back) becomes the word of a node that has none yet.
runtime::Task<bool> wanted_word(NodeState& node, std::optional<bool> word, bool current) {
  if (!word) {
    const auto stored = co_await setting(node, kAutoMatchWantedSetting);
    if (stored) co_return *stored == "1";
    const auto held_back = co_await setting(node, kAutoMatchPausedSetting);
    word = current || held_back == "1";
  }
  co_await store_setting(node, kAutoMatchWantedSetting, *word);
  co_return *word;
}

// The flag a writing of the offer carries: the word while the offer may match, else off, with
// `hosting.auto_match_paused` telling whether an "on" is held back.
runtime::Task<bool> decide_matching(NodeState& node, HostHandles handles, std::optional<bool> word, bool current) {
  const bool wanted = co_await wanted_word(node, word, current);
  const auto refusal = co_await auto_match_refusal(node, handles);
  const bool may_match = !refusal.has_value();
  co_await store_setting(node, kAutoMatchPausedSetting, wanted && !may_match);
  co_return wanted && may_match;
}

features::offers::MatchingDecision matching_decision(NodeState& node, const HostHandles& handles,
                                                     std::optional<bool> word) {
  return [&node, handles, word](bool current) { return decide_matching(node, handles, word, current); };
}

// A posting's flag, decided as above. The window's offer form shows the chain's matching, so an
// offer updated while the node holds an "on" back posts the "off" the node put on chain: that off
// is not the user's, and the word stays as it was. The user says off there with the switch.
runtime::Task<bool> decide_posting(NodeState& node, HostHandles handles, bool asked, bool current) {
  std::optional<bool> word = asked;
  if (!asked) {
    const auto held_back = co_await setting(node, kAutoMatchPausedSetting);
    if (held_back == "1") word.reset();
  }
  co_return co_await decide_matching(node, handles, word, current);
}

// One pass: the offer brought to what is wanted now; false when there was no storage folder to
// reach the offer through (its services come with the folder, and a folder chosen later, or the
// next start, looks again).
runtime::Task<bool> apply_matching(NodeState& node) {
  const auto handles = co_await host_handles(node);
  if (!handles) co_return false;
  co_await handles->offers->keep_auto_match(matching_decision(node, *handles, std::nullopt));
  co_return true;
}

// Brings the offer's matching to what is wanted, pass after pass while something asked again
// meanwhile: each second while the wallet is locked, after a refusal again later (doubling up to
// a minute), until a pass finds nothing newer asked or the node stops.
runtime::Task<void> keep_matching(NodeState& node) {
  const auto cancel = node.cancel.child();
  runtime::Duration retry = kRetryFirst;
  while (true) {
    std::uint64_t asked = 0;
    {
      auto hosting = co_await node.host_tasks.lock();
      asked = hosting->matching_asked;
    }
    runtime::Duration wait = kSignerPoll;
    std::optional<NodeError> failure;
    bool applied = false;
    bool reached = false;
    try {
      bool can_sign = false;
      {
        // Only whether there is one matters; the copy clears its key as it goes.
        const auto signer = co_await node.wallet->signer();
        can_sign = signer.has_value();
      }
      if (can_sign) {
        // Raced against the stop: a posting waits on the chain endpoint for its receipt. A leave
        // cut off here is still owed at the next start, and the word is kept.
        const auto pass = co_await runtime::pass_or_cancelled(cancel, apply_matching(node));
        if (!pass) co_return;
        applied = true;
        reached = *pass;
      }
    } catch (const NodeError& error) {
      failure = error;
    }
    if (applied) {
      // A leave that found no storage folder stays owed until a folder lets it reach the offer.
      if (reached) co_await store_setting(node, kAutoMatchOwedSetting, false);
      auto hosting = co_await node.host_tasks.lock();
      if (hosting->matching_asked == asked) {
        hosting->keeping_matching = false;
        co_return;
      }
      retry = kRetryFirst;
      continue;
    }
    if (failure) {
      kLog.warn("chưa đổi được tự khớp của chào giá", {{"error", failure->display()}});
      wait = retry;
      retry = std::min(retry * 2, kRetryMost);
    }
    if (co_await runtime::sleep_or_cancelled(*node.clock, cancel, wait) == runtime::SleepOutcome::Cancelled) co_return;
  }
}

// The node has an in-node wallet, unlocked or not: the offer is this node's to change.
runtime::Task<bool> signs_for_itself(NodeState& node) {
  std::optional<NodeError> refusal;
  try {
    // Only its errors matter; the signer clears its key as it goes.
    const auto signer = co_await features::wallet::service::hosting_signer(*node.wallet);
  } catch (const NodeError& error) {
    refusal = error;
  }
  co_return !refusal || refusal->code() == ErrorCode::Locked;
}

}  // namespace

runtime::Task<void> request_matching(NodeState& node, MatchingChange change) {
  bool start = change == MatchingChange::MayLeave;
  if (!start) {
    // One co_await a statement: GCC 12 mishandles the temporaries of an expression that holds two.
    const auto word = co_await setting(node, kAutoMatchWantedSetting);
    const auto held_back = co_await setting(node, kAutoMatchPausedSetting);
    start = word == "1" || held_back == "1";
  }
  if (start) {
    // Awaited on a line of its own: GCC 12 mishandles a co_await inside a condition.
    const bool own = co_await signs_for_itself(node);
    start = own;
  }
  {
    auto hosting = co_await node.host_tasks.lock();
    ++hosting->matching_asked;
    if (hosting->keeping_matching || !start) co_return;
    hosting->keeping_matching = true;
  }
  co_await add_task(node, keep_matching(node));
}

runtime::Task<void> owe_matching_leave(NodeState& node) {
  const bool own = co_await signs_for_itself(node);
  if (!own) co_return;
  co_await store_setting(node, kAutoMatchOwedSetting, true);
  co_await request_matching(node, MatchingChange::MayLeave);
}

runtime::Task<void> make_owed_leave(NodeState& node) {
  const auto owed = co_await setting(node, kAutoMatchOwedSetting);
  if (owed == "1") co_await request_matching(node, MatchingChange::MayLeave);
}

runtime::Task<bool> matching_settled(NodeState& node) {
  auto hosting = co_await node.host_tasks.lock();
  co_return !hosting->keeping_matching;
}

runtime::Task<std::optional<std::string>> set_auto_match_as_asked(NodeState& node, const HostHandles& handles,
                                                                 bool enabled) {
  // While the offer may not match (hosting off, the folder unusable: an offer matched then would
  // only see its shards refused) the word is kept for later, either way, and nothing is sent while
  // the chain holds the offer out of matching already. Without an offer the offer service says so.
  const auto offer = co_await handles.offers->current_offer();
  if (offer && !offer->auto_match) {
    const auto refusal = co_await auto_match_refusal(node, handles);
    if (refusal) {
      co_await store_setting(node, kAutoMatchWantedSetting, enabled);
      co_await store_setting(node, kAutoMatchPausedSetting, enabled);
      co_return std::nullopt;
    }
  }
  co_return co_await handles.offers->set_auto_match(matching_decision(node, handles, enabled));
}

runtime::Task<AutoMatchWish> auto_match_wish(NodeState& node, const HostHandles& handles, bool current) {
  AutoMatchWish wish;
  const auto stored = co_await setting(node, kAutoMatchWantedSetting);
  const auto held_back = co_await setting(node, kAutoMatchPausedSetting);
  wish.wanted = stored ? *stored == "1" : current || held_back == "1";
  if (wish.wanted && !current) wish.waits = co_await auto_match_refusal(node, handles);
  co_return wish;
}

runtime::Task<std::string> publish_offer_as_asked(NodeState& node, const HostHandles& handles,
                                                  features::offers::OfferInput terms) {
  const bool asked = terms.auto_match;
  features::offers::MatchingDecision decision = [&node, handles, asked](bool current) {
    return decide_posting(node, handles, asked, current);
  };
  co_return co_await handles.offers->publish_offer(std::move(terms), std::move(decision));
}

}  // namespace vortan::app
