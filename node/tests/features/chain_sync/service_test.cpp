// The mirror's read models and the recordings of this node's own orders, on a real database file:
// offers, slots by order and by provider in any case, clamped ids, and what recording a placed,
// cancelled or public order writes, keeps and counts.
#include "features/chain_sync/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>

#include "base/runtime/virtual_clock.hpp"
#include "store/db/db.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::chain_sync {
namespace {

// Addresses are compared in lower case here because that is how recording an order stores its
// owner; the tests pass the same address with upper-case digits to check the lookups.
const std::string kOwnerText = "0x00000000000000000000000000000000000000a1";
const std::string kProviderText = "0x00000000000000000000000000000000000000b2";

class MirrorService : public ::testing::Test {
 protected:
  template <class F>
  void on_db(F work) {
    // Waits for the work and drops its result: this helper writes the starting rows, while the
    // checks read through the service.
    runtime::block_on(pool.run(std::move(work)));
  }

  // The two counts are separate so that a test can hand over lists of different lengths. The owner
  // has an upper-case digit, so recording must lower it to match the owner constant.
  static PlacedOrder placed(std::size_t roots, std::size_t leaf_counts) {
    PlacedOrder order{7, "0x00000000000000000000000000000000000000A1", 500, 3, 20, 2, 10, 1280, 1, {4, 5}, {}, {}};
    for (std::size_t i = 0; i < roots; ++i) {
      chain::Hash root{};
      // Every byte of root i is 0x11 * (i + 1), so the second root reads as 64 times the digit 2
      // in hex.
      root.fill(static_cast<std::uint8_t>(0x11 * (i + 1)));
      order.roots.push_back(root);
    }
    // Leaf counts run 40, 41, 42, so a slot given the wrong count stands out.
    for (std::size_t i = 0; i < leaf_counts; ++i) order.leaf_counts.push_back(40 + i);
    return order;
  }

  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  // The clock starts at a fixed time, which lets a test state the exact placement time of a
  // recorded order.
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(1'700'000'000);
  // Declared last because it is built from the pool and the clock above it.
  ChainSyncService service{pool, clock, 0};
};

TEST_F(MirrorService, OffersAreListedWhenActiveAndFoundByTheirExactAddress) {
  EXPECT_TRUE(runtime::block_on(service.list_active_offers()).empty());
  on_db([](db::Connection& c) {
    upsert_offer(c, kProviderText, OfferTerms{"100", "quic://b", 1 << 20, 30, 500, true, true}, 10);
    // An inactive offer: left out of the active list but still found by its address.
    upsert_offer(c, "0x00000000000000000000000000000000000000c3", OfferTerms{"90", "", 1, 1, 0, false, false}, 11);
  });
  const auto active = runtime::block_on(service.list_active_offers());
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], (ChainOffer{kProviderText, "100", 1 << 20, 30, 500, true, true, "quic://b", 10}));
  EXPECT_TRUE(runtime::block_on(service.get_offer(kProviderText)));
  EXPECT_FALSE(runtime::block_on(service.get_offer("0x00000000000000000000000000000000000000B2")))
      << "an offer's provider is matched exactly";
  EXPECT_FALSE(runtime::block_on(service.get_offer("0x00000000000000000000000000000000000000c3"))->active);

  // Written past the service, straight into the table. The list is empty afterwards, so it
  // reflects the table and not the answer given before.
  on_db([](db::Connection& c) { c.execute("UPDATE chain_offers SET active = 0"); });
  EXPECT_TRUE(runtime::block_on(service.list_active_offers()).empty());
}

TEST_F(MirrorService, SlotsComeByOrderAndByProviderInAnyCase) {
  on_db([](db::Connection& c) {
    // Inserted as 2, 0, 1 on purpose: the list must come back sorted by slot number.
    for (std::uint32_t slot : {2u, 0u, 1u}) insert_slot(c, 9, slot, "0xr" + std::to_string(slot), 40);
    upsert_slot(c, SlotState{3, 1, "0xq", 8, kProviderText, 1, "40", 5, 6, 0, 100});
    // Replaces slot 1 of order 9, inserted just before, with its matched state.
    upsert_slot(c, SlotState{9, 1, "0xr1", 40, kProviderText, 1, "40", 5, 0, 0, 200});
    upsert_slot(c, SlotState{std::numeric_limits<std::uint64_t>::max(), 0, "0xm", 1, std::nullopt, 0, "0", 0, 0, 0,
                             std::nullopt});
  });
  const auto slots = runtime::block_on(service.list_slots(9));
  ASSERT_EQ(slots.size(), 3u);
  // A slot that was merely inserted has null periods. An upsert stores the numbers it is given, so
  // a 0 there is a value and not an absence.
  EXPECT_EQ(slots[0], (ChainSlot{9, 0, "0xr0", 40, std::nullopt, 0, "0", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt}));
  EXPECT_EQ(slots[1].matched_at, 200);
  EXPECT_EQ(slots[2].slot, 2);

  const auto held = runtime::block_on(service.list_slots_by_provider("0x00000000000000000000000000000000000000B2"));
  // Sorted by order id: the slot of order 3 comes before that of order 9, although the latter's
  // row was created first.
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].order_id, 3);
  EXPECT_EQ(held[1].order_id, 9);
  EXPECT_EQ(held[1].slot, 1);

  // 2^63 is one above the signed range and clamps to the same id as the 2^64 - 1 stored above.
  const auto clamped = runtime::block_on(service.list_slots(std::uint64_t{1} << 63));
  ASSERT_EQ(clamped.size(), 1u);
  EXPECT_EQ(clamped[0].order_id, std::numeric_limits<std::int64_t>::max());
}

TEST_F(MirrorService, OrdersComeNewestFirst) {
  EXPECT_TRUE(runtime::block_on(service.list_orders()).empty());
  on_db([](db::Connection& c) {
    // All three share the placement time 0, so the expected 5, 3, 2 comes from the id alone.
    for (std::uint64_t id : {2u, 5u, 3u}) upsert_order(c, id, OrderTerms{kOwnerText, "1", "1", 1, 1, 1, 1, 1, 3}, 0);
  });
  std::vector<std::int64_t> ids;
  for (const auto& order : runtime::block_on(service.list_orders())) ids.push_back(order.order_id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 3, 2}));
  EXPECT_EQ(runtime::block_on(service.list_orders_by_owner("0x00000000000000000000000000000000000000A1")).size(), 3u);
}

TEST_F(MirrorService, APlacedOrderIsRecordedWithItsSlotsInLowerCase) {
  runtime::block_on(service.index_placed_order(placed(3, 2)));
  // One change for the whole order, not one for each row written.
  EXPECT_EQ(service.changes, 1u);
  const auto order = runtime::block_on(service.get_order(7));
  ASSERT_TRUE(order);
  // The order says 3 shards although two slots are written: the number comes from the roots, while
  // the slots need a root and a leaf count.
  EXPECT_EQ(*order,
            (ChainOrder{7, kOwnerText, "500", 20, 2, 10, "3", 1280, 1, 3, db::Bytes{4, 5}, std::nullopt, 1'700'000'000}));
  const auto slots = runtime::block_on(service.list_slots(7));
  ASSERT_EQ(slots.size(), 2u) << "slots stop at the shorter list";
  EXPECT_EQ(slots[1], (ChainSlot{7, 1, "0x" + std::string(64, '2'), 41, std::nullopt, 0, "0", std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(runtime::block_on(service.list_orders_by_owner(kOwnerText)).size(), 1u);

  // An order without roots is still recorded and counted, with n = 0 and no slots.
  auto empty = placed(0, 0);
  empty.order_id = 8;
  runtime::block_on(service.index_placed_order(empty));
  EXPECT_EQ(runtime::block_on(service.get_order(8))->n, 0);
  EXPECT_TRUE(runtime::block_on(service.list_slots(8)).empty());
  EXPECT_EQ(service.changes, 2u);
}

TEST_F(MirrorService, RecordingAnOrderTheChainMirroredKeepsWhatTheMirrorKnows) {
  on_db([](db::Connection& c) {
    upsert_order(c, 7, OrderTerms{kOwnerText, "500", "3", 20, 1280, 2, 10, 1, 3}, 55);
    upsert_slot(c, SlotState{7, 0, "0xchain", 40, kProviderText, 1, "40", 5, 0, 0, 99});
  });
  // Moves the clock away from its start, so a placement time rewritten by the recording could not
  // be mistaken for the stored 55.
  clock->advance(std::chrono::seconds(1000));
  // Brings three slots, of which slot 0 is already mirrored under another root and with a
  // provider. Just slots 1 and 2 may be added.
  runtime::block_on(service.index_placed_order(placed(3, 3)));
  const auto order = *runtime::block_on(service.get_order(7));
  EXPECT_EQ(order.placed_at, 55);
  // The mirrored order had no manifest yet, so the recording supplies it.
  EXPECT_EQ(order.manifest, (db::Bytes{4, 5}));
  const auto slots = runtime::block_on(service.list_slots(7));
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0], (ChainSlot{7, 0, "0xchain", 40, kProviderText, 1, "40", 5, 0, 0, 99}));
  EXPECT_EQ(slots[2].status, 0);
}

TEST_F(MirrorService, CancellingTurnsOnlyWaitingSlotsAndAlwaysCounts) {
  on_db([](db::Connection& c) {
    std::uint32_t slot = 0;
    // Statuses 0, 1, 3, 0 must become 3, 1, 3, 3: just the two waiting slots change.
    for (std::uint8_t status : {0, 1, 3, 0}) {
      upsert_slot(c, SlotState{7, slot++, "0xr", 1, std::nullopt, status, "0", 0, 0, 0, std::nullopt});
    }
  });
  runtime::block_on(service.mark_order_cancelled(7));
  std::vector<std::int64_t> statuses;
  for (const auto& slot : runtime::block_on(service.list_slots(7))) statuses.push_back(slot.status);
  EXPECT_EQ(statuses, (std::vector<std::int64_t>{3, 1, 3, 3}));
  // Nothing is left to cancel, yet the counter goes up again: it counts calls that succeeded, not
  // rows changed.
  runtime::block_on(service.mark_order_cancelled(7));
  EXPECT_EQ(service.changes, 2u);
}

TEST_F(MirrorService, AFileKeyIsStoredOnAMirroredOrderOnly) {
  // The order does not exist yet, so the key is not kept anywhere, though the call counts as a
  // change. That is why the key is stored a second time after the recording.
  runtime::block_on(service.store_file_key("0xkey", 7));
  EXPECT_FALSE(runtime::block_on(service.get_order(7)));
  EXPECT_EQ(service.changes, 1u);
  runtime::block_on(service.index_placed_order(placed(1, 1)));
  runtime::block_on(service.store_file_key("0xkey", 7));
  EXPECT_EQ(runtime::block_on(service.get_order(7))->file_key, "0xkey");
}

// A reader (the files view, a cancellation counting the open slots) that finds the order finds all
// of its slots: an order seen without them is refunded as if none were open.
TEST_F(MirrorService, AReaderSeesAPlacedOrderWithAllItsSlotsOrNotAtAll) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // The reader opens its own pool on the same file, so it sees what the writer has committed and
    // not the writer's unfinished work.
    const db::Pool other = runtime::block_on(db::open(dir / "node.db"));
    while (!done.load()) {
      // Each read counts the orders that have fewer slots than their n says. One statement reads
      // both tables from a single state, so a hit means the writer committed an order ahead of its
      // slots.
      torn += runtime::block_on(other.run([](db::Connection& c) {
        return c.query_one<std::int64_t>(
            "SELECT count(*) FROM chain_orders o WHERE (SELECT count(*) FROM chain_slots s WHERE s.order_id = "
            "o.order_id) < o.n");
      }));
    }
    runtime::block_on(other.close());
  });
  for (std::uint64_t id = 1; id <= 200; ++id) {
    auto order = placed(3, 3);
    order.order_id = id;
    runtime::block_on(service.index_placed_order(order));
  }
  // The reader loops until this is set, so it has to come before the join; the count of torn reads
  // is looked at after the join, when it can no longer change.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "reads that found an order without all its slots";
  EXPECT_EQ(service.changes, 200u);
}

TEST_F(MirrorService, AFailedRecordingLeavesNothingAndIsNotCounted) {
  on_db([](db::Connection& c) {
    // The trigger refuses slot 1, so the failure comes after the order and slot 0 were written.
    // Both have to be rolled back for the checks below to hold.
    c.execute(
        "CREATE TRIGGER refuse_second_slot BEFORE INSERT ON chain_slots WHEN NEW.slot = 1 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  EXPECT_THROW(runtime::block_on(service.index_placed_order(placed(3, 3))), NodeError);
  // The counter must not move for a write that was rolled back, or it would announce a change that
  // readers cannot find.
  EXPECT_EQ(service.changes, 0u);
  EXPECT_FALSE(runtime::block_on(service.get_order(7))) << "an order half written would never get its slots";
  EXPECT_TRUE(runtime::block_on(service.list_slots(7)).empty());
}

}  // namespace
}  // namespace vortan::features::chain_sync
