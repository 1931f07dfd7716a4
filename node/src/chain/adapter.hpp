// The chain client together with the database whose outbox records the client's writes and the
// clock that dates them: what the outbox-backed chain ports are built over, and the one write
// procedure they share. Cheap to copy; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/runtime/clock.hpp"
#include "chain/calls.hpp"
#include "chain/client.hpp"
#include "store/db/pool.hpp"

namespace vortan::chain {

struct ChainAdapter {
  ChainClient client;
  db::Pool pool;
  std::shared_ptr<const runtime::Clock> clock;

  // The attached sender's address; the client's Locked error without a sender.
  Address sender_address() const { return client.require_sender()->address(); }

  // Sends `call` to the market at most once per business key and returns the transaction's hash
  // ("0x" and 64 lower-case hex digits) once its receipt is in. A key whose outbox row is
  // 'confirmed' returns the stored hash (empty when none is stored) and sends nothing; any other
  // row is sent again, keeping the kind and payload of its first attempt and counting the attempt.
  // The row is 'sent' while the transaction is out, then 'confirmed' or 'failed' with the error's
  // display text. Database failures before the send end the call at once; the send's own error
  // (the Locked error without a sender included) is returned after the row is marked failed.
  // Requires: calls with one business key never overlap (the steps are separate statements).
  runtime::Task<std::string> send_once(std::string business_key, std::string kind, MarketCall call) const;
};

}  // namespace vortan::chain
