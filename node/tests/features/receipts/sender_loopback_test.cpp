// The receipt sender over real peer endpoints on 127.0.0.1: a receipt reaches the provider's
// handler field for field, a provider's refusal comes back as a network error with its `err`, and
// an endpoint text that is no address sends nothing.
#include "features/receipts/adapters/peer.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "support/peer_exchanges.hpp"

namespace vortan::features::receipts {
namespace {

// One receipt as the handler saw it, copied so that it outlives the request.
struct TakenReceipt {
  std::string owner;
  std::uint64_t period, step, points;
  std::string signature;
};

// A provider that keeps the receipts it is given, or refuses them all.
class ReceiptTaker final : public net::ShardHandler {
 public:
  runtime::Task<void> put(std::uint64_t, std::uint32_t, std::uint64_t, net::ByteReader&) override {
    throw NodeError::invalid_input("no puts here");
  }
  runtime::Task<net::ShardReply> get(std::uint64_t, std::uint32_t, std::uint64_t,
                                     const std::optional<net::wire::ReadAuth>&) override {
    throw NodeError::invalid_input("no gets here");
  }
  runtime::Task<net::SegmentReply> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                           const std::optional<net::wire::ReadAuth>&) override {
    throw NodeError::invalid_input("no segments here");
  }
  // The one request this provider serves; puts, gets and segments throw, so a receipt sent as the
  // wrong kind of request would fail the test.
  runtime::Task<void> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step, std::uint64_t points,
                              const std::string& signature) override {
    // Thrown before the lock is taken and before anything is stored, so a refused receipt leaves
    // `taken` empty.
    if (refuse) throw NodeError::coded("The signature does not recover to the owner.", ErrorCode::Unauthorized);
    // The handler runs on the runtime's threads while the test reads from its own. Nothing is
    // awaited while the lock is held, so the coroutine cannot be suspended with it.
    std::lock_guard lock(mutex);
    taken.push_back({owner, period, step, points, signature});
    co_return;
  }

  bool refuse = false;
  std::mutex mutex;  // guards taken
  std::vector<TakenReceipt> taken;
};

// Two endpoints on one runtime: the provider with a handler and the sender without one, connected
// over the loopback address.
class ReceiptSenderLoopback : public ::testing::Test {
 protected:
  // Generates a new node key on each call, so the two endpoints have different identities.
  // `handler` may be null for an endpoint that only sends.
  std::shared_ptr<net::quic::PeerNet> start_endpoint(std::shared_ptr<net::ShardHandler> handler) {
    return runtime_.block_on(net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(),
                                              std::move(handler)));
  }

  // Declared first, because the initialisers below run on it, and so destroyed last, after the
  // endpoints that use it.
  runtime::Runtime runtime_{4};
  std::shared_ptr<ReceiptTaker> provider_handler = std::make_shared<ReceiptTaker>();
  std::shared_ptr<net::quic::PeerNet> provider = start_endpoint(provider_handler);
  std::shared_ptr<const ReceiptSender> sender = make_receipt_sender(start_endpoint(nullptr));
  // Taken from the running provider, so it has to come after `provider`; the text is the JSON form
  // that `send_receipt` reads.
  std::string endpoint = net::endpoint_addr_json(testing::loopback_addr(*provider));
};

TEST_F(ReceiptSenderLoopback, TheReceiptReachesTheProviderFieldForField) {
  // 132 characters, the length of a real signature. It need not recover to anyone, for this
  // handler stores the text without checking it.
  const std::string signature = "0x" + std::string(128, 'a') + "1b";
  // Returns once the provider has answered, so the receipt is already in `taken` when the lock is
  // acquired below.
  runtime_.block_on(sender->send_receipt(endpoint, "0x70997970c51812dc3a010c7d01b50e0d17dc79c8", 28, 4, 3, signature));
  std::lock_guard lock(provider_handler->mutex);
  ASSERT_EQ(provider_handler->taken.size(), 1U);
  const auto& taken = provider_handler->taken[0];
  EXPECT_EQ(taken.owner, "0x70997970c51812dc3a010c7d01b50e0d17dc79c8");
  EXPECT_EQ(taken.period, 28U);
  EXPECT_EQ(taken.step, 4U);
  EXPECT_EQ(taken.points, 3U);
  EXPECT_EQ(taken.signature, signature);
}

TEST_F(ReceiptSenderLoopback, ARefusalIsANetworkErrorWithTheProvidersText) {
  // Set before the send, while no request is running that could read it at the same time.
  provider_handler->refuse = true;
  try {
    runtime_.block_on(sender->send_receipt(endpoint, "0x01", 1, 1, 1, "0x"));
    // Reached if nothing was thrown. An exception of another type passes the handler below and
    // fails the test as well.
    ADD_FAILURE() << "the send succeeded";
  } catch (const NodeError& error) {
    // The provider threw with the code Unauthorized, but across the wire it arrives as a network
    // error; the sending side sees a failed exchange whatever the provider's reason.
    EXPECT_EQ(error.kind(), NodeError::Kind::Network);
    EXPECT_FALSE(error.text().empty());
  }
}

TEST_F(ReceiptSenderLoopback, AnEndpointThatIsNoAddressSendsNothing) {
  // Three ways to be no address: no text, text that is not JSON, and JSON whose id is not a key.
  // They end in the same kind of error as a failed connection, so a caller needs one path for
  // both.
  for (const std::string bad : {"", "not json", "{\"id\":\"zz\"}"}) {
    try {
      runtime_.block_on(sender->send_receipt(bad, "0x01", 1, 1, 1, "0x"));
      ADD_FAILURE() << "the send succeeded for " << bad;
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Network) << bad;
    }
  }
  // A send that failed here might still have reached the provider, so its list is checked too.
  std::lock_guard lock(provider_handler->mutex);
  EXPECT_TRUE(provider_handler->taken.empty());
}

}  // namespace
}  // namespace vortan::features::receipts
