/*
 * Checks two directions of the alert views: alerts turned into pairs of id and JSON object, and
 * chain events read back into the causes of terminations and the first misses. Ids are built from
 * whichever fields identify an alert of that kind, so the tests vary the optional fields and
 * compare the exact text. The event readers get JSON data as text and must pass over entries that
 * are malformed or don't apply, without failing on the rest.
 */
#include "api/views/alerts.hpp"

#include <gtest/gtest.h>

namespace vortan::api::views {
namespace {

using features::proofs::Alert;
using features::proofs::AlertKind;

TEST(AlertsJson, EachKindWithItsIdSeverityAndNulls) {
  const std::string owner = "0x1111111111111111111111111111111111111111";
  // The aggregates below are positional: kind, owner, period, step, order id, message, time,
  // deadline, slot, and last the number that a retrieval alert's id ends with. Several neighbours
  // are optional numbers, so a swapped pair would still compile.
  std::vector<Alert> alerts(4);
  alerts[0] = {AlertKind::ProofMissed, owner, 12, 0, std::nullopt, "", 500, std::nullopt, std::nullopt, std::nullopt};
  alerts[1] = {AlertKind::Slashed, owner, std::nullopt, 3, 42, "The contract was terminated after a second missed proof.",
               600, std::nullopt, std::nullopt, std::nullopt};
  alerts[2] = {AlertKind::ProofLateRisk, owner, 20, 2, std::nullopt, "late", 700, 760, std::nullopt, std::nullopt};
  alerts[3] = {AlertKind::Slashed, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "m", 1, std::nullopt,
               std::nullopt, std::nullopt};
  const auto entries = alerts_json(alerts);
  ASSERT_EQ(entries.size(), 4U);
  // A proof alert is identified by kind, owner, period and step, here period 12 and step 0.
  EXPECT_EQ(entries[0].first, "proof_missed:" + owner + ":12:0");
  EXPECT_EQ(entries[0].second.dump(),
            R"({"at":500,"deadline":null,"id":"proof_missed:)" + owner +
                R"(:12:0","kind":"proof_missed","message":"","order_id":null,"owner":")" + owner +
                R"(","period":12,"severity":"critical","step":0})");
  // A slashing is identified by order and owner. This alert has no slot, so nothing follows the
  // owner; the next test shows the slot added at the end when it is set.
  EXPECT_EQ(entries[1].first, "slashed:42:" + owner);
  EXPECT_EQ(entries[1].second.at("order_id"), "42") << "a text, not a number";
  // A missing period shows as 0, unlike a missing deadline, order id or owner, which show as null.
  EXPECT_EQ(entries[1].second.at("period"), 0);
  EXPECT_EQ(entries[1].second.at("deadline"), nullptr);
  EXPECT_EQ(entries[1].second.at("severity"), "critical");
  EXPECT_EQ(entries[2].first, "proof_late_risk:" + owner + ":20:2");
  EXPECT_EQ(entries[2].second.at("severity"), "warning");
  EXPECT_EQ(entries[2].second.at("deadline"), 760);
  // With neither order nor owner, the id falls back to order 0 and an empty owner and keeps its
  // separators, while the object itself gives the owner as null.
  EXPECT_EQ(entries[3].first, "slashed:0:");
  EXPECT_EQ(entries[3].second.at("owner"), nullptr);
  EXPECT_TRUE(alerts_json({}).empty());
}

TEST(AlertsJson, EachIdNamesWhatItIsAbout) {
  // Two slots of one order and owner end apart: two alerts, which a publisher keyed by id must not
  // take for one (it would send them in turn for ever).
  const std::string owner = "0x1111111111111111111111111111111111111111";
  std::vector<Alert> alerts(4);
  // Slot 0 is a real slot and must appear in the id as ":0"; a check for a non-zero value instead
  // of a set one would drop it.
  alerts[0] = {AlertKind::Slashed, owner, std::nullopt, 3, 42, "slot 0", 600, std::nullopt, 0, std::nullopt};
  alerts[1] = {AlertKind::Slashed, owner, std::nullopt, 3, 42, "slot 5", 600, std::nullopt, 5, std::nullopt};
  alerts[2] = {AlertKind::RetrievalOpen, owner, std::nullopt, std::nullopt, 42, "asked", 700, 880, 5, 17};
  alerts[3] = {AlertKind::StorageFolder, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "gone", 800,
               std::nullopt, std::nullopt, std::nullopt};
  const auto entries = alerts_json(alerts);
  ASSERT_EQ(entries.size(), 4U);
  EXPECT_EQ(entries[0].first, "slashed:42:" + owner + ":0");
  EXPECT_EQ(entries[1].first, "slashed:42:" + owner + ":5");
  // Only the last field, 17, goes into this id; the order, owner and slot are set on the alert but
  // play no part in it.
  EXPECT_EQ(entries[2].first, "retrieval_open:17");
  EXPECT_EQ(entries[2].second.at("kind"), "retrieval_open");
  EXPECT_EQ(entries[2].second.at("severity"), "critical");
  EXPECT_EQ(entries[2].second.at("deadline"), 880);
  EXPECT_EQ(entries[2].second.at("order_id"), "42");
  // The id is the bare kind, so two alerts of this kind would share one id.
  EXPECT_EQ(entries[3].first, "storage_folder");
}


TEST(TerminationCauses, TheSecondMissOfEachSlotGivesItsCause) {
  using features::chain_sync::ChainEvent;
  using features::proofs::MissCause;
  auto event = [](std::string name, std::optional<std::int64_t> order, std::string data) {
    ChainEvent e;
    e.name = std::move(name);
    e.order_id = order;
    e.data = std::move(data);
    return e;
  };
  // An entry needs the name "Slashed", an order id, JSON data, miss number 2 and a known numeric
  // cause: 0 for a proof, 1 for a retrieval. Only the first and third events meet all of these;
  // each of the others breaks one condition.
  const std::vector<ChainEvent> events{
      event("Slashed", 5, R"({"cause":1,"miss_number":2,"slot":1})"),
      event("Slashed", 5, R"({"cause":0,"miss_number":1,"slot":1})"),   // the first miss of the same slot
      event("Slashed", 6, R"({"cause":0,"miss_number":2,"slot":0})"),
      event("Slashed", 7, R"({"cause":1,"miss_number":1,"slot":0})"),   // warned, not terminated
      event("Slashed", 8, R"({"cause":9,"miss_number":2,"slot":0})"),   // a cause this node does not know
      event("Slashed", 9, R"({"cause":"1","miss_number":2,"slot":0})"), // not a number
      event("Slashed", 10, "not json"),
      event("Slashed", std::nullopt, R"({"cause":1,"miss_number":2,"slot":0})"),
      event("ProofAccepted", 11, R"({"cause":1,"miss_number":2,"slot":0})"),
  };
  // The key is the pair of order and slot, so slots of one order keep separate causes. The first
  // miss of order 5, slot 1 comes later in the list with another cause and must not overwrite the
  // entry. None of the data holds a period, and the entries are kept all the same.
  const features::proofs::TerminationCauses expected{{{5, 1}, MissCause::Retrieval}, {{6, 0}, MissCause::Proof}};
  EXPECT_EQ(termination_causes(events), expected);
}

TEST(Penalties, TheMarketsPeriodOfEachMissIsKept) {
  using features::chain_sync::ChainEvent;
  using features::proofs::ChainMiss;
  using features::proofs::MissCause;
  auto event = [](std::int64_t order, std::string data, std::int64_t ts) {
    ChainEvent e;
    e.name = "Slashed";
    e.order_id = order;
    e.data = std::move(data);
    e.ts = ts;
    return e;
  };
  // The same list feeds both readers. Order 5 has both misses of slot 1, with periods 98 and 94,
  // so mixing up the miss numbers would show as a wrong period.
  const std::vector<ChainEvent> events{
      event(5, R"({"cause":0,"miss_number":2,"period":98,"slot":1})", 900),
      event(5, R"({"cause":0,"miss_number":1,"period":94,"slot":1})", 800),
      event(6, R"({"cause":1,"miss_number":1,"period":95,"slot":0})", 700),
      event(7, R"({"cause":0,"miss_number":1,"slot":0})", 600),               // no period: nothing to name
      event(8, R"({"cause":0,"miss_number":1,"period":-1,"slot":0})", 500),   // not a period
  };
  EXPECT_EQ(termination_causes(events), (features::proofs::TerminationCauses{
                                            {{5, 1}, features::proofs::Termination{MissCause::Proof, 98}}}));
  // Only events with miss number 1 and a period of 0 or more are kept, in the order of the events.
  // The last value is the event's own time: 800 for order 5 and 700 for order 6.
  EXPECT_EQ(first_misses(events),
            (std::vector<ChainMiss>{{5, 1, 94, MissCause::Proof, 800}, {6, 0, 95, MissCause::Retrieval, 700}}));
}

}  // namespace
}  // namespace vortan::api::views
