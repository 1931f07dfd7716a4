// A shard put and got back directly across a long link that loses packets at random (ShapedLink):
// 80 ms round trip and 1 % loss each way, a common Wi-Fi or long-haul figure. The put must end
// within the send window of the shortest order, and the get must bring back the same bytes. And a
// put across a short link whose emulator lets bursts through and drops what its shallow queue
// cannot hold: the owner puts on the link little more than the datagrams that carry the shard.
// Needs root, ip, nft, vde_switch and wirefilter; skipped without them.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "support/paths.hpp"
#include "support/shaped_link.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The first line that starts with `start`, past the others; "" once the output ends.
std::string first_line(Child& child, std::string_view start, Clock::time_point deadline) {
  while (true) {
    std::string line = child.read_line(deadline);
    if (line.empty() || line.starts_with(start)) return line;
  }
}

// The provider and the owner, each in its namespace of `link`, started and ready; `address` is the
// provider's whole published address, as an owner's send dials it.
struct Ends {
  explicit Ends(ShapedLink& link)
      : provider(link.inside(link.provider_namespace(), {VORTAN_NAT_NODE, "provider", link.relay_url(), link.stun_address()}),
                 Pipes{true, true}),
        owner(link.inside(link.owner_namespace(), {VORTAN_NAT_NODE, "owner", link.relay_url(), link.stun_address()}),
              Pipes{true, true}) {}

  // Waits for both: "" once they are ready, else what did not start.
  std::string ready() {
    const auto ready_by = Clock::now() + std::chrono::seconds(60);
    if (!first_line(provider, "{", ready_by).starts_with("{")) return "the provider did not start";
    const std::string line = first_line(provider, "address ", ready_by);
    if (line.size() <= 8) return "the provider published no address";
    address = line.substr(8);
    if (first_line(owner, "ready", ready_by) != "ready") return "the owner did not start";
    return "";
  }

  Child provider;
  Child owner;
  std::string address;
};

TEST(LossyLinkTest, APutAcrossEightyMillisecondsWithOnePercentLossEndsWithinTheShortestSendWindow) {
  if (!ShapedLink::available()) GTEST_SKIP() << "the shaped link needs root, ip, nft, vde_switch and wirefilter";
  ShapedLink link(std::chrono::milliseconds(80), 1);
  Ends ends(link);
  ASSERT_EQ(ends.ready(), "");
  Child& owner = ends.owner;
  const std::string& address = ends.address;

  const std::size_t size = 64 << 20;
  const auto window = std::chrono::seconds(core::send_deadline_secs(1, 1));
  owner.write_line("send 1 " + std::to_string(size) + " 7 " + address);
  std::string put;
  try {
    put = first_line(owner, "put ", Clock::now() + window);
  } catch (const std::runtime_error&) {
    FAIL() << "the put of 64 MiB did not end within the " << window.count() << " s send window";
  }
  ASSERT_TRUE(put.starts_with("put ok ")) << put;
  const double seconds = std::stod(put.substr(put.rfind(' ') + 1)) / 1e6;
  std::cout << "64 MiB put in " << seconds << " s (" << size * 8 / seconds / 1e6 << " Mbit/s)\n";

  owner.write_line("fetch 1 " + std::to_string(size) + " 7 " + address);
  const auto got = first_line(owner, "get ", Clock::now() + window);
  EXPECT_TRUE(got.starts_with("get ok ")) << got;
  EXPECT_EQ(first_line(owner, "same ", Clock::now() + window), "same yes");
}

// The emulator's queue between its switch and its delay line holds a few datagrams: a sender whose
// pace comes from the bursts it saw get through puts twice what the link carries on it, and the
// link drops the rest. The datagrams that carry the shard, at no more than 1,150 stream bytes each
// (the payload of the smallest datagram every path carries), bound what a sender paced to the
// link puts on it, with a fifth more for the random loss and what is sent again.
TEST(LossyLinkTest, APutAcrossAShortLinkWithAShallowQueueSendsLittleMoreThanTheDatagramsThatCarryIt) {
  if (!ShapedLink::available()) GTEST_SKIP() << "the shaped link needs root, ip, nft, vde_switch and wirefilter";
  ShapedLink link(std::chrono::milliseconds(20), 1);
  Ends ends(link);
  ASSERT_EQ(ends.ready(), "");
  Child& owner = ends.owner;
  const std::string& address = ends.address;

  const std::size_t size = 64 << 20;
  const auto window = std::chrono::seconds(core::send_deadline_secs(1, 1));
  const std::uint64_t before = link.owner_sent_packets();
  owner.write_line("send 1 " + std::to_string(size) + " 7 " + address);
  const std::string put = first_line(owner, "put ", Clock::now() + window);
  ASSERT_TRUE(put.starts_with("put ok ")) << put;
  const std::uint64_t sent = link.owner_sent_packets() - before;
  const double carrying = static_cast<double>(size) / 1150.0;
  std::cout << "64 MiB put in " << sent << " packets, " << sent / carrying << " of the datagrams that carry it\n";
  EXPECT_LE(static_cast<double>(sent), 1.2 * carrying);
}

}  // namespace
}  // namespace vortan::testing
