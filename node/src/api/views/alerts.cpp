/*
 * Shapes proof alerts into id and JSON pairs, and reads mirrored penalty events into the misses
 * and terminations other code works with. The two halves are independent. On the event side one
 * strict reader, penalty_of, turns an event into a Penalty or nothing, and the public functions
 * differ only in which miss numbers they keep and whether they need a period. Events that do not
 * read are skipped without an error.
 */
#include "api/views/alerts.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace vortan::api::views {
namespace {

using features::proofs::Alert;
using features::proofs::AlertKind;

std::string_view kind_name(AlertKind kind) {
  switch (kind) {
    case AlertKind::ProofMissed: return "proof_missed";
    case AlertKind::Slashed: return "slashed";
    case AlertKind::ProofLateRisk: return "proof_late_risk";
    case AlertKind::StorageFolder: return "storage_folder";
    case AlertKind::RetrievalOpen: return "retrieval_open";
    case AlertKind::WebRtcMissing: return "webrtc_missing";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "proof_missed";
}

std::string_view severity_of(AlertKind kind) { return kind == AlertKind::ProofLateRisk ? "warning" : "critical"; }

// The id must be the same each time the same trouble is reported, so it is built from what
// identifies the trouble and never from the message or time. A change of format would make a known
// alert look new.
std::string alert_id(const Alert& alert) {
  const std::string kind(kind_name(alert.kind));
  const std::string owner = alert.owner.value_or("");
  if (alert.kind == AlertKind::Slashed) {
    // Each slot of an order ends on its own.
    const std::string slot = alert.slot ? ":" + std::to_string(*alert.slot) : "";
    return kind + ":" + std::to_string(alert.order_id.value_or(0)) + ":" + owner + slot;
  }
  // One folder, one WebRTC stack: one alert each, whatever its words say this time.
  if (alert.kind == AlertKind::StorageFolder || alert.kind == AlertKind::WebRtcMissing) return kind;
  if (alert.kind == AlertKind::RetrievalOpen) return kind + ":" + std::to_string(alert.challenge_id.value_or(0));
  return kind + ":" + owner + ":" + std::to_string(alert.period.value_or(0)) + ":" +
         std::to_string(alert.step.value_or(0));
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::vector<AlertEntry> alerts_json(std::vector<Alert> alerts) {
  std::vector<AlertEntry> entries;
  entries.reserve(alerts.size());
  for (auto& alert : alerts) {
    // Taken first because the id is needed twice: copied into the object, then moved into the
    // pair.
    std::string id = alert_id(alert);
    nlohmann::json object{
        {"id", id},
        {"kind", kind_name(alert.kind)},
        {"severity", severity_of(alert.kind)},
        {"period", alert.period.value_or(0)},
        {"step", alert.step.value_or(0)},
        {"owner", or_null(alert.owner)},
        {"order_id", alert.order_id ? nlohmann::json(std::to_string(*alert.order_id)) : nlohmann::json(nullptr)},
        {"message", std::move(alert.message)},
        {"at", alert.at},
        {"deadline", or_null(alert.deadline)},
    };
    entries.emplace_back(std::move(id), std::move(object));
  }
  return entries;
}

namespace {

// A penalty of one of this provider's slots as the mirror holds it: its order, slot, period,
// miss number (1 or 2) and cause; none for an event that does not read as one.
struct Penalty {
  // Only the period may be absent; penalty_of returns nothing when another of these cannot be
  // read.
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::optional<std::uint64_t> period;
  std::uint64_t miss = 0;
  features::proofs::MissCause cause = features::proofs::MissCause::Proof;
};

std::optional<Penalty> penalty_of(const features::chain_sync::ChainEvent& event) {
  using features::proofs::MissCause;
  if (event.name != "Slashed" || !event.order_id || *event.order_id < 0) return std::nullopt;
  // With exceptions off, text that does not parse gives a discarded value, which is not an object
  // and so fails the next test.
  const auto data = nlohmann::json::parse(event.data, nullptr, false);
  if (!data.is_object()) return std::nullopt;
  const auto slot = data.find("slot");
  const auto miss = data.find("miss_number");
  const auto cause = data.find("cause");
  if (slot == data.end() || miss == data.end() || cause == data.end()) return std::nullopt;
  // Negative numbers, fractions and numbers written as strings are all turned away here, so the
  // get calls below read the type that is stored.
  if (!slot->is_number_unsigned() || !miss->is_number_unsigned() || !cause->is_number_unsigned()) return std::nullopt;
  // Checked before the cast to 32 bits, under which 4294967296 would become slot 0.
  if (slot->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const std::uint64_t code = cause->get<std::uint64_t>();
  if (code > 1) return std::nullopt;
  Penalty penalty;
  penalty.order_id = static_cast<std::uint64_t>(*event.order_id);
  penalty.slot = static_cast<std::uint32_t>(slot->get<std::uint64_t>());
  penalty.miss = miss->get<std::uint64_t>();
  penalty.cause = code == 1 ? MissCause::Retrieval : MissCause::Proof;
  const auto period = data.find("period");
  // A missing or odd period does not reject the event: a termination still counts without one,
  // while misses_of drops it.
  if (period != data.end() && period->is_number_unsigned()) penalty.period = period->get<std::uint64_t>();
  return penalty;
}

}  // namespace

features::proofs::TerminationCauses termination_causes(const std::vector<features::chain_sync::ChainEvent>& events) {
  features::proofs::TerminationCauses causes;
  for (const auto& event : events) {
    const auto penalty = penalty_of(event);
    if (!penalty || penalty->miss < 2) continue;
    // emplace leaves an existing entry alone, so the order of the events decides which one speaks
    // for a slot.
    causes.emplace(std::pair{penalty->order_id, penalty->slot},
                   features::proofs::Termination{penalty->cause, penalty->period});
  }
  return causes;
}

namespace {

std::vector<features::proofs::ChainMiss> misses_of(const std::vector<features::chain_sync::ChainEvent>& events,
                                                   bool first_only) {
  std::vector<features::proofs::ChainMiss> misses;
  for (const auto& event : events) {
    const auto penalty = penalty_of(event);
    // A miss number of 0 is no miss. With first_only just 1 passes; otherwise 2 and above pass
    // too, so a terminating miss can appear both here and in termination_causes. The period test
    // must precede the dereference below.
    if (!penalty || penalty->miss < 1 || (first_only && penalty->miss != 1) || !penalty->period) continue;
    misses.push_back({penalty->order_id, penalty->slot, *penalty->period, penalty->cause,
                      event.ts < 0 ? 0 : static_cast<std::uint64_t>(event.ts)});
  }
  return misses;
}

}  // namespace

std::vector<features::proofs::ChainMiss> first_misses(const std::vector<features::chain_sync::ChainEvent>& events) {
  return misses_of(events, true);
}

std::vector<features::proofs::ChainMiss> counted_misses(const std::vector<features::chain_sync::ChainEvent>& events) {
  return misses_of(events, false);
}

}  // namespace vortan::api::views
