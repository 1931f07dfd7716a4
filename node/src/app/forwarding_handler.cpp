/*
 * Each request resolves a handler through serving(), which reads the shared slot under a lock,
 * then awaits that handler with no lock held. Installing and clearing swap the pointer under the
 * write lock. Peer forwarders differ only in carrying a peer name.
 */
#include "app/forwarding_handler.hpp"

namespace vortan::app {

using net::ByteReader;
using net::SegmentReply;
using net::ShardReply;
using net::wire::ReadAuth;
using runtime::Task;

Task<std::shared_ptr<ForwardingHandler::ShardHandler>> ForwardingHandler::current() {
  std::shared_ptr<ShardHandler> handler;
  {
    // The copied pointer outlives this block, so the read lock is gone before the check and the
    // caller's work.
    auto slot = co_await slot_->installed.read();
    handler = *slot;
  }
  if (!handler) throw NodeError::coded("Hosting is not enabled on this node.", ErrorCode::NotReady);
  co_return handler;
}

Task<void> ForwardingHandler::install(std::shared_ptr<ShardHandler> handler) {
  // Declared outside the lock's block: if this is the last reference, the old handler is destroyed
  // after the lock is released.
  std::shared_ptr<ShardHandler> previous;
  {
    auto slot = co_await slot_->installed.write();
    previous = std::exchange(*slot, std::move(handler));
  }
}

// Leaves the intake switch as it was.
Task<void> ForwardingHandler::clear() {
  std::shared_ptr<ShardHandler> previous;
  {
    auto slot = co_await slot_->installed.write();
    previous = std::exchange(*slot, nullptr);
  }
}

Task<std::shared_ptr<ForwardingHandler::ShardHandler>> ForwardingHandler::serving() {
  auto handler = co_await current();
  if (peer_) {
    // A null result means the handler keeps no peers apart, so the shared one serves.
    if (auto own = handler->for_peer(*peer_)) co_return own;
  }
  co_return handler;
}

std::shared_ptr<ForwardingHandler::ShardHandler> ForwardingHandler::for_peer(const std::string& peer) {
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<ForwardingHandler>(new ForwardingHandler(slot_, peer));
}

Task<void> ForwardingHandler::put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) {
  const auto handler = co_await serving();
  // Checked after serving(), so a node with no handler answers NotReady, not ProviderUnavailable.
  if (!intake_open()) throw NodeError::coded(std::string(kNotTakingShardsText), ErrorCode::ProviderUnavailable);
  co_await handler->put(order, slot, len, body);
}

Task<ShardReply> ForwardingHandler::get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                        const std::optional<ReadAuth>& auth) {
  // This local reference keeps the handler alive across the await, even if clear() runs meanwhile.
  const auto handler = co_await serving();
  co_return co_await handler->get(order, slot, check_leaf, auth);
}

Task<SegmentReply> ForwardingHandler::segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                              std::uint32_t count, const std::optional<ReadAuth>& auth) {
  const auto handler = co_await serving();
  co_return co_await handler->segment(order, slot, start, count, auth);
}

Task<void> ForwardingHandler::receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                                      std::uint64_t points, const std::string& signature) {
  const auto handler = co_await serving();
  co_await handler->receipt(owner, period, step, points, signature);
}

}  // namespace vortan::app
