// Proof alerts as the interface receives them: each alert's stable id (what the status publisher
// keys its `node://proof-alert` entries by) and its JSON object. Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "features/chain_sync/repo.hpp"
#include "features/proofs/types.hpp"

namespace vortan::api::views {

using AlertEntry = std::pair<std::string, nlohmann::json>;

// One (id, object) per alert, in order. Ids: "proof_missed:{owner}:{period}:{step}",
// "slashed:{order}:{owner}:{slot}" (without ":{slot}" when the alert has none),
// "proof_late_risk:{owner}:{period}:{step}", "storage_folder", "retrieval_open:{challenge}", "webrtc_missing"
// (absent numbers 0, an absent owner empty). Objects: {at, deadline, id, kind, message, order_id (decimal text),
// owner, period, severity, step}, with period and step 0 and the others null when absent.
std::vector<AlertEntry> alerts_json(std::vector<features::proofs::Alert> alerts);

// The miss that terminated each slot, from the mirrored "Slashed" events: the one whose data has
// `miss_number` 2 or more gives its `slot` and `cause` (the number 0 a proof, 1 a retrieval
// check). Events of other names, without an order, with data that is not such an object, or with
// another cause give nothing; the first event of a slot in the list counts. Its `period`, when it
// is a number, is the period of the check that ended the slot.
features::proofs::TerminationCauses termination_causes(const std::vector<features::chain_sync::ChainEvent>& events);

// The first misses (`miss_number` 1) of the same events that name their period, in list order,
// each dated by its block's time.
std::vector<features::proofs::ChainMiss> first_misses(const std::vector<features::chain_sync::ChainEvent>& events);

// Every miss of the same events that names its period, the first ones and those that ended a
// contract alike, in list order, each dated by its block's time.
std::vector<features::proofs::ChainMiss> counted_misses(const std::vector<features::chain_sync::ChainEvent>& events);

}  // namespace vortan::api::views
