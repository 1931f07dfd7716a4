#include "api/views/alerts.hpp"

#include <gtest/gtest.h>

namespace vortan::api::views {
namespace {

using features::proofs::Alert;
using features::proofs::AlertKind;

TEST(AlertsJson, EachKindWithItsIdSeverityAndNulls) {
  const std::string owner = "0x1111111111111111111111111111111111111111";
  std::vector<Alert> alerts(4);
  alerts[0] = {AlertKind::ProofMissed, owner, 12, 0, std::nullopt, "", 500, std::nullopt};
  alerts[1] = {AlertKind::Slashed, owner, std::nullopt, 3, 42, "The contract was terminated after a second missed proof.",
               600, std::nullopt};
  alerts[2] = {AlertKind::ProofLateRisk, owner, 20, 2, std::nullopt, "late", 700, 760};
  alerts[3] = {AlertKind::Slashed, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "m", 1, std::nullopt};
  const auto entries = alerts_json(alerts);
  ASSERT_EQ(entries.size(), 4U);
  EXPECT_EQ(entries[0].first, "proof_missed:" + owner + ":12:0");
  EXPECT_EQ(entries[0].second.dump(),
            R"({"at":500,"deadline":null,"id":"proof_missed:)" + owner +
                R"(:12:0","kind":"proof_missed","message":"","order_id":null,"owner":")" + owner +
                R"(","period":12,"severity":"critical","step":0})");
  EXPECT_EQ(entries[1].first, "slashed:42:" + owner);
  EXPECT_EQ(entries[1].second.at("order_id"), "42") << "a text, not a number";
  EXPECT_EQ(entries[1].second.at("period"), 0);
  EXPECT_EQ(entries[1].second.at("deadline"), nullptr);
  EXPECT_EQ(entries[1].second.at("severity"), "critical");
  EXPECT_EQ(entries[2].first, "proof_late_risk:" + owner + ":20:2");
  EXPECT_EQ(entries[2].second.at("severity"), "warning");
  EXPECT_EQ(entries[2].second.at("deadline"), 760);
  EXPECT_EQ(entries[3].first, "slashed:0:");
  EXPECT_EQ(entries[3].second.at("owner"), nullptr);
  EXPECT_TRUE(alerts_json({}).empty());
}

}  // namespace
}  // namespace vortan::api::views
