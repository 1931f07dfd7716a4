/*
 * Delivers one speed receipt to a provider as a single request and response over the peer network.
 * The endpoint text is parsed, the receipt fields become a wire request, and a refusal in the
 * response is turned into an exception, so a normal return means the provider answered ok.
 */
#include "features/receipts/adapters/peer.hpp"

#include "net/endpoint_addr.hpp"
#include "net/quic/peer_net.hpp"
#include "net/wire.hpp"

namespace vortan::features::receipts {
namespace {

class PeerReceiptSender final : public ReceiptSender {
 public:
  explicit PeerReceiptSender(std::shared_ptr<net::quic::PeerNet> net) : net_(std::move(net)) {}

  runtime::Task<void> send_receipt(std::string endpoint, std::string owner, std::uint64_t period, std::uint64_t step,
                                   std::uint64_t points, std::string signature) const override {
    // Parsed first, so a malformed endpoint throws before anything is sent.
    auto address = net::parse_endpoint_addr(endpoint);
    net::wire::Request request = net::wire::Receipt{std::move(owner), period, step, points, std::move(signature)};
    const auto response = co_await net::quic::request(net_, std::move(address), std::move(request));
    if (!response.ok) throw NodeError::network(response.err.value_or(""));
  }

 private:
  std::shared_ptr<net::quic::PeerNet> net_;
};

}  // namespace

std::shared_ptr<const ReceiptSender> make_receipt_sender(std::shared_ptr<net::quic::PeerNet> net) {
  return std::make_shared<PeerReceiptSender>(std::move(net));
}

}  // namespace vortan::features::receipts
