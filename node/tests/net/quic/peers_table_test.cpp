/*
 * Checks when PeersTable forgets a peer, using a clock the test moves by hand, so five minutes
 * pass without waiting. The table gets its time from the closure that reading() returns.
 */
#include <gtest/gtest.h>

#include <memory>

#include "net/quic/peer_net.hpp"

namespace vortan::net::quic {
namespace {

using std::chrono::milliseconds;

struct ManualClock {
  // Shared, so the closure inside the table sees every later change. Starting at one hour leaves
  // room to turn the time back.
  std::shared_ptr<std::chrono::steady_clock::duration> now =
      std::make_shared<std::chrono::steady_clock::duration>(std::chrono::hours(1));
  MonotonicClock reading() const {
    return [now = now] { return *now; };
  }
  void advance(milliseconds by) const { *now += by; }
};

EndpointId id_of(std::uint8_t byte) {
  EndpointId id{};
  id.fill(byte);
  return id;
}

// Age is counted in whole seconds: 299.9 s is still 299 and counts, while exactly 300 s does not.
TEST(PeersTable, APeerCountsUntilThreeHundredWholeSecondsHavePassed) {
  struct Case {
    const char* name;
    milliseconds elapsed;
    std::uint64_t count;
  };
  for (const Case& c : {Case{"just seen", milliseconds(0), 1}, Case{"299 s", milliseconds(299'000), 1},
                        Case{"299.9 s", milliseconds(299'900), 1}, Case{"300 s", milliseconds(300'000), 0},
                        Case{"an hour", milliseconds(3'600'000), 0}}) {
    ManualClock clock;
    PeersTable table(clock.reading());
    table.touch(id_of(1));
    clock.advance(c.elapsed);
    EXPECT_EQ(table.prune_and_count(), c.count) << c.name;
  }
}

TEST(PeersTable, AnExpiredPeerIsRemovedAndASeenAgainOneIsRefreshed) {
  ManualClock clock;
  PeersTable table(clock.reading());
  table.touch(id_of(1));
  table.touch(id_of(2));
  clock.advance(milliseconds(200'000));
  table.touch(id_of(2));
  table.touch(id_of(2));
  clock.advance(milliseconds(100'000));
  EXPECT_EQ(table.prune_and_count(), 1u);  // peer 1 is gone, peer 2 counts once
  // A removed entry stays removed even if time went backwards.
  *clock.now -= std::chrono::seconds(250);
  // Turned back 250 s, the clock would make peer 1 only 50 s old, so a kept entry would count
  // again and give 2.
  EXPECT_EQ(table.prune_and_count(), 1u);
}

}  // namespace
}  // namespace vortan::net::quic
