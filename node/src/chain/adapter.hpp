// The chain client together with the database whose outbox records the client's writes and the
// clock that dates them: what the outbox-backed chain ports are built over. Cheap to copy; safe to
// share between threads.
#pragma once

#include <memory>

#include "base/runtime/clock.hpp"
#include "chain/client.hpp"
#include "store/db/pool.hpp"

namespace vortan::chain {

struct ChainAdapter {
  ChainClient client;
  db::Pool pool;
  std::shared_ptr<const runtime::Clock> clock;

  // The attached sender's address; the client's Locked error without a sender.
  Address sender_address() const { return client.require_sender()->address(); }
};

}  // namespace vortan::chain
