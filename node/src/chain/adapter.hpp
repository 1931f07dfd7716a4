// The chain client together with the database whose outbox records the client's writes and the
// clock that dates them: what the outbox-backed chain ports are built over, and the one write
// procedure they share. Cheap to copy; safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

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

  // An outbox row's state, hash, nonce and the hashes it replaced (space-separated).
  using OutboxRow =
      std::tuple<std::string, std::optional<std::string>, std::optional<std::int64_t>, std::optional<std::string>>;

 private:
  // What became of the transactions sent before under a key.
  struct Earlier {
    std::optional<std::string> mined;             // the hash of the one mined and not reverted
    std::optional<std::uint64_t> replacing_nonce;  // set when a replacement must reuse the nonce
    std::string hashes;                           // all of them, space-separated
  };
  // Chain "… is still pending …" while the endpoint still holds the latest one unmined: nothing
  // is sent again until it is mined or gone.
  runtime::Task<Earlier> look_up_earlier(const OutboxRow& row) const;
};

}  // namespace vortan::chain
