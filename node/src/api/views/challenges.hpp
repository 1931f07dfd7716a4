// The owner's retrieval challenges as the interface lists them: one entry per owner row of
// `retrieval_challenges`, with the challenged slot's provider and the file's name beside it. Pure
// and safe from any thread; nothing here can fail.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "features/retrieval_challenge/repo.hpp"

namespace vortan::api::views {

// The market's refund to the owner for every retrieval challenge, in USDG base units.
inline constexpr std::string_view kRetrievalRefund = "50000";

// "answered" and "open" as stored ("open" also for an empty state); "missed" for any other state.
std::string_view challenge_status(std::string_view state);

// {challenge_id, deadline, file_name, leaf_count, leaf_start, opened_at, order_id, provider, refund,
// slot, status}: the challenge's state is sent as `status`, the key the window's challenge record
// reads and shows. The ids as decimal text, `opened_at` the row's last write (the opening until
// the challenge is settled), `provider` null when the slot has none, `refund` kRetrievalRefund.
nlohmann::json retrieval_challenge_json(const features::retrieval_challenge::repo::OwnerChallenge& row,
                                        const std::optional<std::string>& provider, std::string_view file_name);

}  // namespace vortan::api::views
