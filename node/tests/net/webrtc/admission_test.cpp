// Which offers become calls: the shares of one caller's session and of one caller certificate, and
// who gives way when every call slot is taken.
#include "net/webrtc/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vortan::net::webrtc {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

SessionId session(std::uint32_t n) {
  SessionId id{};
  for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

struct Admitted {
  std::vector<CallAdmission::Ticket> tickets;
  CallAdmission admission;
  runtime::TaskTracker calls;
  runtime::CancelToken parent;
  Instant start = std::chrono::steady_clock::now();

  bool admit(std::uint32_t from, std::string key = {}, runtime::Duration after = {}) {
    auto ticket = admission.admit(CallHolder{session(from), std::move(key)}, calls, parent, start + after);
    if (!ticket) return false;
    tickets.push_back(std::move(*ticket));
    return true;
  }
  std::size_t evicted() const {
    std::size_t count = 0;
    for (const auto& ticket : tickets) count += ticket.slot->cancel.is_cancelled() ? 1 : 0;
    return count;
  }
};

TEST(CallAdmission, EachCallerSessionAndEachCertificateHoldsItsShare) {
  Admitted node;
  for (std::uint32_t i = 0; i < kMaxCallsPerCaller; ++i) ASSERT_TRUE(node.admit(1));
  EXPECT_FALSE(node.admit(1)) << "the caller's session has its share";
  // One certificate across fresh sessions.
  for (std::uint32_t i = 0; i < kMaxCallsPerKey; ++i) ASSERT_TRUE(node.admit(100 + i, "sha-256 ab:cd"));
  EXPECT_FALSE(node.admit(200, "sha-256 ab:cd")) << "the certificate has its share";
  EXPECT_TRUE(node.admit(200, "sha-256 ef:01"));
  EXPECT_TRUE(node.admit(201));
  EXPECT_EQ(node.calls.count(), kMaxCallsPerCaller + kMaxCallsPerKey + 2);
  // A call that ends gives its share back.
  node.tickets.erase(node.tickets.begin());
  EXPECT_TRUE(node.admit(1));
}

TEST(CallAdmission, AtTheTotalTheIdlestCallOfTheLargestHolderGivesWay) {
  Admitted node;
  // Seven sessions of 8 calls and eight of one each fill every slot.
  for (std::uint32_t from = 0; from < 7; ++from) {
    for (std::size_t i = 0; i < kMaxCallsPerCaller; ++i) ASSERT_TRUE(node.admit(from, {}, std::chrono::seconds(i)));
  }
  for (std::uint32_t from = 10; from < 18; ++from) ASSERT_TRUE(node.admit(from, {}, 8s));
  ASSERT_EQ(node.calls.count(), kMaxCalls);
  // Every call is younger than a window: a newcomer is refused.
  EXPECT_FALSE(node.admit(50, {}, 9s));
  // Busy calls stay whatever their holder; here session 0 carries data on all its calls.
  for (std::size_t i = 0; i < kMaxCallsPerCaller; ++i) node.tickets[i].slot->activity->moved(node.start + 30s, call::kCallFloorBytes);
  // A window later a newcomer gets in: the longest idle call of a largest idle holder leaves.
  ASSERT_TRUE(node.admit(50, {}, 30s));
  EXPECT_EQ(node.evicted(), 1u);
  std::size_t evicted_at = 0;
  for (std::size_t i = 0; i < node.tickets.size(); ++i) {
    if (node.tickets[i].slot->cancel.is_cancelled()) evicted_at = i;
  }
  // Session 1's first call, admitted at 0 s: sessions 1 to 6 tie on size, the first longest idle.
  EXPECT_EQ(node.tickets[evicted_at].slot->holder.from, session(1));
  EXPECT_EQ(evicted_at, kMaxCallsPerCaller);
  EXPECT_EQ(node.admission.evictions(), 1u);
  // The evicted call still counts while it closes; its end frees the count.
  EXPECT_EQ(node.calls.count(), kMaxCalls + 1);
  node.tickets.erase(node.tickets.begin() + static_cast<std::ptrdiff_t>(evicted_at));
  EXPECT_EQ(node.calls.count(), kMaxCalls);
}

TEST(CallAdmission, NoHolderSmallerThanTheNewcomersGivesWayAndClosingEvictionsAreBounded) {
  Admitted node;
  for (std::uint32_t from = 0; from < kMaxCalls; ++from) ASSERT_TRUE(node.admit(from));
  // Every holder has one call: a newcomer of one of them takes no one's place.
  EXPECT_FALSE(node.admit(0, {}, 20s));
  // Fresh sessions do, until evicted calls that have not closed yet reach their bound.
  for (std::uint32_t i = 0; i < kMaxClosingEvictions; ++i) ASSERT_TRUE(node.admit(1000 + i, {}, 20s)) << i;
  EXPECT_FALSE(node.admit(2000, {}, 20s));
  EXPECT_EQ(node.evicted(), kMaxClosingEvictions);
  std::erase_if(node.tickets, [](const CallAdmission::Ticket& ticket) { return ticket.slot->cancel.is_cancelled(); });
  EXPECT_TRUE(node.admit(2000, {}, 20s));
}

TEST(CallAdmission, TheOfferNamesTheCallersCertificate) {
  EXPECT_EQ(offer_key("v=0\r\na=fingerprint:sha-256 AB:CD:EF \r\na=fingerprint:sha-1 00\r\n"), "sha-256 ab:cd:ef");
  EXPECT_EQ(offer_key("v=0\na=setup:actpass\n  a=fingerprint: sha-256 01"), "sha-256 01");
  EXPECT_EQ(offer_key("v=0 offer 1"), "");
  EXPECT_EQ(offer_key(""), "");
}

}  // namespace
}  // namespace vortan::net::webrtc
