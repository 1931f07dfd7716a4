/*
 * Sends transactions signed with a key given as hex text. The constructor decodes the key once;
 * each send then opens a signing connection from the stored URL, key, chain id and options, and
 * passes the call to chain::send_and_confirm for a receipt or chain::send_only for a hash. The
 * sends are const and leave nothing behind in the object.
 */
#include "support/key_sender.hpp"

#include <stdexcept>

#include "base/hex.hpp"

namespace vortan::test_support {


namespace {

chain::SigningKey key_from_text(std::string_view text) {
  const auto bytes = hex::decode(text);
  // Must come before the span below, whose fixed extent requires exactly 32 bytes, that is 64 hex
  // digits.
  if (!bytes || bytes->size() != 32) throw std::invalid_argument("not a private key: " + std::string(text));
  return chain::SigningKey::from_secret(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

}  // namespace

KeySender::KeySender(std::string rpc_url, std::string_view private_key, chain::SigningOptions options,
                     chain::RpcOptions rpc_options, std::uint64_t chain_id)
    : rpc_url_(std::move(rpc_url)),
      key_(key_from_text(private_key)),
      options_(options),
      rpc_options_(rpc_options),
      chain_id_(chain_id) {}

runtime::Task<chain::Receipt> KeySender::send_and_wait(chain::Address to, chain::Bytes data, chain::U256 value) const {
  const auto connection = chain::SigningConnection::open(rpc_url_, key_, chain_id_, options_, rpc_options_);
  // Awaited here rather than returning the inner task: the connection is a local of this coroutine
  // and has to live until the send is done. The other sends rely on the same.
  co_return co_await chain::send_and_confirm(connection, to, std::move(data), value);
}

runtime::Task<chain::Hash> KeySender::send(chain::Address to, chain::Bytes data, chain::U256 value) const {
  const auto connection = chain::SigningConnection::open(rpc_url_, key_, chain_id_, options_, rpc_options_);
  co_return co_await chain::send_only(connection, to, std::move(data), value);
}

runtime::Task<chain::Hash> KeySender::send_planned(chain::Address to, chain::Bytes data, chain::U256 value,
                                                  chain::SendPlan plan) const {
  const auto connection = chain::SigningConnection::open(rpc_url_, key_, chain_id_, options_, rpc_options_);
  // The plan goes on as the caller gave it; send() leaves it to send_only's default.
  co_return co_await chain::send_only(connection, to, std::move(data), value, std::move(plan));
}

runtime::Task<chain::Receipt> KeySender::send_and_wait_planned(chain::Address to, chain::Bytes data,
                                                              chain::U256 value, chain::SendPlan plan) const {
  const auto connection = chain::SigningConnection::open(rpc_url_, key_, chain_id_, options_, rpc_options_);
  co_return co_await chain::send_and_confirm(connection, to, std::move(data), value, std::move(plan));
}

}  // namespace vortan::test_support
