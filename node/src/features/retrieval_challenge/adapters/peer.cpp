/*
 * Fetches one run of leaves from a provider and turns the text of the answer into bytes and
 * digests. The exchange races a sleep on the clock, and a timeout, a refusal and malformed data
 * each end in an exception. Only the form of the answer is checked here; check_segment compares
 * the content with the slot's root.
 */
#include "features/retrieval_challenge/adapters/peer.hpp"

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"
#include "net/endpoint_addr.hpp"
#include "net/quic/peer_net.hpp"

namespace vortan::features::retrieval_challenge {
namespace {

class PeerRetrieval final : public RetrievalPeer {
 public:
  PeerRetrieval(std::shared_ptr<net::quic::PeerNet> net, std::shared_ptr<const runtime::Clock> clock,
                std::chrono::milliseconds limit)
      : net_(std::move(net)), clock_(std::move(clock)), limit_(limit) {
    // request() uses the clock without a null test, so a missing one is replaced here.
    if (!clock_) clock_ = std::make_shared<const runtime::SystemClock>();
  }

  runtime::Task<SegmentReply> request(std::string endpoint, std::uint64_t order, std::uint32_t slot,
                                      std::uint64_t start, std::uint32_t count,
                                      std::optional<net::wire::ReadAuth> auth) const override {
    auto address = net::parse_endpoint_addr(endpoint);
    net::wire::Request message = net::wire::Segment{order, slot, start, count, std::move(auth)};
    auto answered = co_await runtime::race(net::quic::request(net_, std::move(address), std::move(message)),
                                           clock_->sleep(limit_));
    // Index 0 is the request, the first task given to race; any other index means the sleep ended
    // first.
    if (answered.index() != 0) throw NodeError::network(std::string(sentence::kProviderDidNotAnswer));
    const net::wire::Response response = std::move(std::get<0>(answered));
    // A refusal arrives as a proper response with ok unset. It becomes the same kind of error as a
    // timeout.
    if (!response.ok) throw NodeError::network(response.err.value_or(""));
    const auto data = hex::decode_unprefixed(response.data.value_or(""));
    if (!data) throw NodeError::network("Expected hex data.");
    SegmentReply reply;
    reply.data = *data;
    // An absent proof leaves the list empty instead of failing here. The nodes keep the order they
    // were sent in, and verify_multiproof receives them that way.
    for (const auto& node : response.proof.value_or(std::vector<std::string>{})) reply.proof.push_back(hex::parse_hex32(node));
    co_return reply;
  }

 private:
  std::shared_ptr<net::quic::PeerNet> net_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<const RetrievalPeer> make_retrieval_peer(std::shared_ptr<net::quic::PeerNet> net,
                                                         std::shared_ptr<const runtime::Clock> clock,
                                                         std::chrono::milliseconds limit) {
  return std::make_shared<PeerRetrieval>(std::move(net), std::move(clock), limit);
}

}  // namespace vortan::features::retrieval_challenge
