/*
 * Decides whether a new call may start. Under mutex_, an admission sorts the known slots into live
 * and closing ones, applies the limits per holder, then asks the tracker for a token; when none is
 * free, it may cancel an idle call of a holder with more live calls than the newcomer's. The list
 * keeps only weak pointers, so a slot drops out once its last owner lets go of it.
 */
#include "net/webrtc/admission.hpp"

#include <algorithm>
#include <tuple>

#include "base/text.hpp"

namespace vortan::net::webrtc {

namespace {

using Instant = std::chrono::steady_clock::time_point;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// How many live calls share the holder's session and how many its certificate.
struct Shares {
  std::size_t of_caller = 0;
  std::size_t of_key = 0;
  // The larger count decides: 2 calls by session and 5 by certificate weigh 5, so calls spread
  // over sessions under one certificate still count together.
  std::size_t weight() const { return std::max(of_caller, of_key); }
};

Shares shares_of(const CallHolder& holder, const std::vector<std::shared_ptr<CallSlot>>& live) {
  Shares shares;
  for (const auto& slot : live) {
    if (slot->holder.from == holder.from) ++shares.of_caller;
    // Holders without a key are not counted as sharing one.
    if (!holder.key.empty() && slot->holder.key == holder.key) ++shares.of_key;
  }
  return shares;
}

}  // namespace

std::string offer_key(std::string_view offer_sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  std::size_t at = 0;
  while (at < offer_sdp.size()) {
    const auto end = offer_sdp.find('\n', at);
    const std::string_view line = offer_sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const std::string_view content = trimmed(line);
    // The first fingerprint line wins, lower-cased so that letter case does not split one
    // certificate's calls: "a=fingerprint:sha-256 AB:CD" gives "sha-256 ab:cd".
    if (content.starts_with(kPrefix)) return text::to_lower(std::string(trimmed(content.substr(kPrefix.size()))));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

std::shared_ptr<CallSlot> CallAdmission::idlest_of_largest(const std::vector<std::shared_ptr<CallSlot>>& live,
                                                           std::size_t newcomer_weight, Instant now) const {
  std::shared_ptr<CallSlot> chosen;
  std::tuple<std::size_t, std::chrono::steady_clock::duration, Instant> chosen_rank{};
  for (const auto& slot : live) {
    const auto idle = slot->activity->idle(now);
    // A call that moved its floor within the last window is serving someone: it stays.
    if (idle < call::kCallWindow) continue;
    const std::size_t weight = shares_of(slot->holder, live).weight();
    // Only a holder with more calls than the newcomer's gives way to it.
    if (weight <= newcomer_weight) continue;
    // Compared left to right: weight 4 goes before weight 3 whatever their idle times; at equal
    // weight the longer idle goes, then the later admitted.
    const auto rank = std::make_tuple(weight, idle, slot->admitted_at);
    if (!chosen || rank > chosen_rank) {
      chosen = slot;
      chosen_rank = rank;
    }
  }
  return chosen;
}

std::optional<CallAdmission::Ticket> CallAdmission::admit(CallHolder holder, const runtime::TaskTracker& calls,
                                                          const runtime::CancelToken& parent, Instant now) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<CallSlot>> live;
  std::size_t closing = 0;
  std::erase_if(slots_, [&](const std::weak_ptr<CallSlot>& weak) {
    auto slot = weak.lock();
    if (!slot) return true;
    if (slot->evicted.load()) {
      ++closing;
    } else {
      live.push_back(std::move(slot));
    }
    return false;
  });
  const Shares shares = shares_of(holder, live);
  // Checked before the token, so a holder at its limit never causes an eviction.
  if (shares.of_caller >= kMaxCallsPerCaller || shares.of_key >= kMaxCallsPerKey) return std::nullopt;
  auto token = calls.token_if_below(kMaxCalls);
  if (!token) {
    // An evicted call may still hold its token while it closes, so this bounds how many such calls
    // can pile up.
    if (closing >= kMaxClosingEvictions) return std::nullopt;
    const auto victim = idlest_of_largest(live, shares.weight(), now);
    if (!victim) return std::nullopt;
    // From here on later admissions count this call as closing, so it is not chosen twice.
    victim->evicted = true;
    victim->cancel.cancel();
    evictions_.fetch_add(1);
    token = calls.token();
  }
  auto slot = std::make_shared<CallSlot>(std::move(holder), std::make_shared<call::ChannelActivity>(now),
                                         parent.child(), now);
  slots_.push_back(slot);
  return Ticket{std::move(*token), std::move(slot)};
}

}  // namespace vortan::net::webrtc
