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
  }
  return "proof_missed";
}

std::string_view severity_of(AlertKind kind) { return kind == AlertKind::ProofLateRisk ? "warning" : "critical"; }

std::string alert_id(const Alert& alert) {
  const std::string kind(kind_name(alert.kind));
  const std::string owner = alert.owner.value_or("");
  if (alert.kind == AlertKind::Slashed) return kind + ":" + std::to_string(alert.order_id.value_or(0)) + ":" + owner;
  // One folder: one alert, whatever its words say this time.
  if (alert.kind == AlertKind::StorageFolder) return kind;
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

features::proofs::TerminationCauses termination_causes(const std::vector<features::chain_sync::ChainEvent>& events) {
  using features::proofs::MissCause;
  features::proofs::TerminationCauses causes;
  for (const auto& event : events) {
    if (event.name != "Slashed" || !event.order_id || *event.order_id < 0) continue;
    const auto data = nlohmann::json::parse(event.data, nullptr, false);
    if (!data.is_object()) continue;
    const auto slot = data.find("slot");
    const auto miss = data.find("miss_number");
    const auto cause = data.find("cause");
    if (slot == data.end() || miss == data.end() || cause == data.end()) continue;
    if (!slot->is_number_unsigned() || !miss->is_number_unsigned() || !cause->is_number_unsigned()) continue;
    if (miss->get<std::uint64_t>() < 2 || slot->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) continue;
    const std::uint64_t code = cause->get<std::uint64_t>();
    if (code > 1) continue;
    const std::pair key{static_cast<std::uint64_t>(*event.order_id), static_cast<std::uint32_t>(slot->get<std::uint64_t>())};
    causes.emplace(key, code == 1 ? MissCause::Retrieval : MissCause::Proof);
  }
  return causes;
}

}  // namespace vortan::api::views
