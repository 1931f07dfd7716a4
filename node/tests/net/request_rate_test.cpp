#include "net/request_rate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vortan::net {
namespace {

using namespace std::chrono_literals;
using Instant = RequestRate::Instant;

// Takes from each peer in turn, `rounds` times, at `at`; how many each got.
std::vector<int> take_in_turn(RequestRate& rate, const std::vector<std::string>& peers, int rounds, Instant at) {
  std::vector<int> got(peers.size(), 0);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < peers.size(); ++p) got[p] += rate.take(peers[p], at) ? 1 : 0;
  }
  return got;
}

struct RateCase {
  std::string name;
  RequestRateLimits limits;
  int peers = 1;
  int asked_each = 0;             // at one instant
  std::vector<int> taken_each;    // what each got
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class RequestRateCases : public ::testing::TestWithParam<RateCase> {};

TEST_P(RequestRateCases, TakeAtOneInstant) {
  const RateCase& c = GetParam();
  RequestRate rate(c.limits);
  std::vector<std::string> peers;
  for (int p = 0; p < c.peers; ++p) peers.push_back("peer" + std::to_string(p));
  EXPECT_EQ(take_in_turn(rate, peers, c.asked_each, Instant{} + 1h), c.taken_each);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RequestRateCases,
    ::testing::Values(
        // A fresh peer has its burst and no more.
        RateCase{"OnePeerGetsItsBurst", RequestRateLimits{16, 4, 512, 512, 4096}, 1, 10, {4}},
        // Each peer its own burst: one peer's requests take nothing of another's.
        RateCase{"PeersHaveBurstsOfTheirOwn", RequestRateLimits{16, 3, 512, 512, 4096}, 3, 5, {3, 3, 3}},
        // All peers together stop at the total's burst, taken in turn.
        RateCase{"TheTotalBoundsManyPeers", RequestRateLimits{16, 4, 10, 6, 4096, 0}, 3, 4, {2, 2, 2}},
        // Peers take a quarter of their bursts from the total's reserve and stop there.
        RateCase{"BusyPeersTakeAQuarterOfTheirBurstFromTheReserve", RequestRateLimits{16, 8, 10, 12, 4096, 6}, 2, 8,
                 {5, 5}}),
    [](const ::testing::TestParamInfo<RateCase>& param) { return param.param.name; });

TEST(RequestRate, APeerGetsBackItsRateAsTimePasses) {
  RequestRate rate(RequestRateLimits{10, 2, 1000, 1000, 4096});
  const Instant start = Instant{} + 1h;
  EXPECT_TRUE(rate.take("a", start));
  EXPECT_TRUE(rate.take("a", start));
  EXPECT_FALSE(rate.take("a", start));
  EXPECT_FALSE(rate.available("a", start));
  EXPECT_NEAR(std::chrono::duration<double>(rate.until_available("a", start)).count(), 0.1, 1e-6);
  EXPECT_FALSE(rate.take("a", start + 99ms));
  EXPECT_TRUE(rate.take("a", start + 101ms));
  // Never more than the burst after a long quiet spell.
  EXPECT_TRUE(rate.take("a", start + 1h));
  EXPECT_TRUE(rate.take("a", start + 1h));
  EXPECT_FALSE(rate.take("a", start + 1h));
}

TEST(RequestRate, BusyPeersShareTheTotalAndANewcomerStillFindsItsBurst) {
  // Twenty peers that each would take 10 a second, against a total of 42 a second: each busy one
  // refills at 42 / 21 = 2 a second, and a newcomer's burst is still there.
  RequestRate rate(RequestRateLimits{10, 2, 42, 42, 4096});
  std::vector<std::string> busy;
  for (int p = 0; p < 20; ++p) busy.push_back("busy" + std::to_string(p));
  const Instant start = Instant{} + 1h;
  take_in_turn(rate, busy, 5, start);
  const auto after = take_in_turn(rate, busy, 5, start + 1s);
  int served = 0;
  for (int got : after) {
    EXPECT_LE(got, 2);
    served += got;
  }
  EXPECT_LE(served, 42);
  EXPECT_TRUE(rate.take("newcomer", start + 1s));
  EXPECT_TRUE(rate.take("newcomer", start + 1s));
}

// Forty-eight keys each asking 14 a second, under their 16 but past their share of a total of 512,
// whose refused requests are asked again every millisecond (as the endpoint's credit timer gives a
// withheld stream its credit the moment the rate lets it), and an owner asking once every half
// second from the sixth second on, once each key of the crowd has taken what it may of the
// reserve: the owner is answered every time, and the crowd no more than the total.
TEST(RequestRate, AnOwnerAskingNowAndThenIsAnsweredBesideACrowdPastTheTotal) {
  const RequestRateLimits limits;
  RequestRate rate(limits);
  constexpr int kCrowd = 48;
  const Instant start = Instant{} + 1h;
  std::vector<double> wanted(kCrowd, 0);  // each key's requests asked and not yet answered
  int crowd_served = 0;
  int owner_asked = 0;
  int owner_served = 0;
  for (int ms = 0; ms < 12'000; ++ms) {
    const Instant now = start + std::chrono::milliseconds(ms);
    for (int k = 0; k < kCrowd; ++k) {
      wanted[k] += 14.0 / 1000;
      while (wanted[k] >= 1 && rate.take("crowd" + std::to_string(k), now)) {
        wanted[k] -= 1;
        ++crowd_served;
      }
    }
    if (ms >= 6'000 && ms % 500 == 0) {
      ++owner_asked;
      owner_served += rate.take("owner", now) ? 1 : 0;
    }
  }
  EXPECT_EQ(owner_served, owner_asked);
  EXPECT_LE(crowd_served, limits.total_burst + limits.total * 12);
}

TEST(RequestRate, PeersWithAWholeAllowanceAreNotKeptAndTheKeptAreCapped) {
  RequestRate rate(RequestRateLimits{10, 2, 1000, 1000, 8});
  const Instant start = Instant{} + 1h;
  for (int p = 0; p < 50; ++p) EXPECT_TRUE(rate.take("peer" + std::to_string(p), start));
  EXPECT_LE(rate.peers_kept(), 8u);
  // A second later every allowance is whole again: the next take forgets them all.
  EXPECT_TRUE(rate.take("late", start + 2s));
  EXPECT_EQ(rate.peers_kept(), 1u);
}

}  // namespace
}  // namespace vortan::net
