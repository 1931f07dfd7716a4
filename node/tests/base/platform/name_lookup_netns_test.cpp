// Name look-ups against a name server that never answers (support/silent_resolver.hpp).
#include "base/platform/name_lookup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "support/silent_resolver.hpp"

namespace vortan::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#define UNDER_SILENT_RESOLVER(test) VORTAN_UNDER_SILENT_RESOLVER("NameLookup." test)

TEST(NameLookup, ANameNeverAnsweredEndsAtItsLimitAndALiteralAtOnce) {
  UNDER_SILENT_RESOLVER("ANameNeverAnsweredEndsAtItsLimitAndALiteralAtOnce");
  runtime::Runtime rt(2);
  auto started = Clock::now();
  const auto silent = rt.block_on(look_up("stun.unanswered.test", LookupParty::RelayList, 3s));
  EXPECT_TRUE(silent.addresses.empty());
  EXPECT_FALSE(silent.refused);
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 3500ms);

  started = Clock::now();
  const auto literal = rt.block_on(look_up("2001:db8::7", LookupParty::Peers, 3s)).addresses;
  ASSERT_EQ(literal.size(), 1U);
  EXPECT_EQ(literal[0].to_string(), "2001:db8::7");
  EXPECT_LT(Clock::now() - started, 100ms);
}

struct Ended {
  std::string name;
  Clock::duration took;
};

struct Endings {
  std::mutex mutex;  // guards list
  std::vector<Ended> list;
};

runtime::Task<void> look_up_and_note(std::string name, std::shared_ptr<Endings> endings, Clock::time_point started) {
  const auto found = co_await look_up(name, LookupParty::RelayList, 2s);
  EXPECT_TRUE(found.addresses.empty()) << name;
  std::lock_guard lock(endings->mutex);
  endings->list.push_back({std::move(name), Clock::now() - started});
}

constexpr std::size_t kRelayListCap = max_lookups_in_flight(LookupParty::RelayList);

// Names of one party: each of the first kRelayListCap is asked for twice, the rest once.
runtime::Task<std::vector<Ended>> look_up_at_once(std::size_t names) {
  runtime::TaskSet set(co_await boost::asio::this_coro::executor);
  auto endings = std::make_shared<Endings>();
  const auto started = Clock::now();
  for (std::size_t i = 0; i < names; ++i) {
    for (std::size_t copy = 0; copy < (i < kRelayListCap ? 2U : 1U); ++copy) {
      set.spawn(look_up_and_note("name-" + std::to_string(i) + ".unanswered.test", endings, started));
    }
  }
  co_await set.join_all();
  std::lock_guard lock(endings->mutex);
  co_return endings->list;
}

// More silent names at once than may be looked up: those beyond the cap get nothing at once, the
// others their limit, and the callers of one name share its look-up without taking more room.
TEST(NameLookup, LookUpsInFlightAreCappedAndOneNameTakesOnePlace) {
  UNDER_SILENT_RESOLVER("LookUpsInFlightAreCappedAndOneNameTakesOnePlace");
  runtime::Runtime rt(4);
  const auto ended = rt.block_on(look_up_at_once(kRelayListCap + 8));
  ASSERT_EQ(ended.size(), 2 * kRelayListCap + 8);
  std::size_t at_once = 0;
  std::size_t at_limit = 0;
  for (const auto& end : ended) {
    if (end.took < 500ms) ++at_once;
    if (end.took >= 2s && end.took < 2500ms) ++at_limit;
  }
  EXPECT_EQ(at_once, 8U);
  EXPECT_EQ(at_limit, 2 * kRelayListCap);
}

// Silent names a party chose, each given up at once by its caller, until the party is refused: how
// many it could hold. Each keeps its place until the system's resolver gives up on it.
std::size_t fill(runtime::Runtime& rt, LookupParty party, const std::string& prefix) {
  for (std::size_t held = 0;; ++held) {
    const auto answer = rt.block_on(look_up(prefix + std::to_string(held) + ".unanswered.test", party, 1ms));
    if (answer.refused) return held;
    EXPECT_TRUE(answer.addresses.empty());
  }
}

// Outside parties fill their places with names that are never answered, one party after the
// other: each holds no more than its own share, and the node's own names are still looked up (a
// name the hosts file answers comes back at once) whatever the others hold.
TEST(NameLookup, NamesOthersChoseNeverShutOutTheNodesOwnNorEachOther) {
  UNDER_SILENT_RESOLVER("NamesOthersChoseNeverShutOutTheNodesOwnNorEachOther");
  runtime::Runtime rt(2);
  auto own_name_answers = [&] {
    const auto answer = rt.block_on(look_up("localhost", LookupParty::Own, 3s));
    return !answer.refused && !answer.addresses.empty();
  };
  EXPECT_EQ(fill(rt, LookupParty::RelayList, "ice-"), kRelayListCap);
  EXPECT_TRUE(own_name_answers());
  EXPECT_EQ(fill(rt, LookupParty::Peers, "peer-relay-"), max_lookups_in_flight(LookupParty::Peers));
  EXPECT_TRUE(own_name_answers());
  // A name being looked up already is shared, whoever started it: no new place is needed.
  EXPECT_FALSE(rt.block_on(look_up("ice-0.unanswered.test", LookupParty::Peers, 1ms)).refused);
}

}  // namespace
}  // namespace vortan::platform
