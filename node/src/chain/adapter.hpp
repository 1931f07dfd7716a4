// The chain client together with the database whose outbox records the client's writes and the
// clock that dates them: what the outbox-backed chain ports are built over, and the one write
// procedure they share. Cheap to copy; safe to share between threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "chain/calls.hpp"
#include "chain/client.hpp"
#include "store/db/pool.hpp"

namespace vortan::chain {

// One turn per business key: the writes of one database under one key take turns, so that of two
// tasks that would send the same operation one sends it and the other, once the first is done,
// finds its outcome in the row. One instance per database in the process, shared by every adapter
// over it. A turn is the last lock its holder takes (a feature may hold its own, the offer writes,
// while it waits for one, never the reverse). Safe to use from any thread.
class OutboxTurns {
 public:
  // Held for the whole of one write; the next write under its key waits until it is dropped.
  class Turn {
   public:
    Turn(std::shared_ptr<runtime::AsyncMutex<>> mutex, runtime::AsyncMutex<>::Guard guard)
        : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

   private:
    std::shared_ptr<runtime::AsyncMutex<>> mutex_;  // outlives guard_, declared before it
    runtime::AsyncMutex<>::Guard guard_;
  };

  // Waits for the key's turn (cancellable).
  runtime::Task<Turn> take(const std::string& business_key);

 private:
  std::mutex mutex_;  // guards turns_; never held across a wait
  // The keys with a write running or waiting; an entry whose last holder is gone is dropped.
  std::map<std::string, std::weak_ptr<runtime::AsyncMutex<>>> turns_;
};

struct ChainAdapter {
  ChainClient client;
  db::Pool pool;
  std::shared_ptr<const runtime::Clock> clock;
  // The turns of `pool`'s outbox: adapters over one database must share one.
  std::shared_ptr<OutboxTurns> turns = std::make_shared<OutboxTurns>();

  // The attached sender's address; the client's Locked error without a sender.
  Address sender_address() const { return client.require_sender()->address(); }

  // Sends `call` to the market at most once per business key and returns the transaction's hash
  // ("0x" and 64 lower-case hex digits) once its receipt is in. A key whose outbox row is
  // 'confirmed' returns the stored hash (empty when none is stored) and sends nothing; any other
  // row is sent again, keeping the kind and payload of its first attempt and counting the attempt.
  // The row is 'sent' while the transaction is out, then 'confirmed' or 'failed' with the error's
  // display text; a row once 'confirmed' stays so. Calls under one key take turns (`turns`): a
  // second call waits for the first and then finds its outcome. Database failures before the send
  // end the call at once; the send's own error (the Locked error without a sender included) is
  // returned after the row is marked failed.
  runtime::Task<std::string> send_once(std::string business_key, std::string kind, MarketCall call) const;

  // Whether the transaction last sent under the key may still be mined: it went out and is neither
  // mined nor gone (also when the endpoint cannot tell). A failed write of such a key is not over:
  // a later send_once under the key learns its outcome. Throws NodeError: Db.
  runtime::Task<bool> write_pending(std::string business_key) const;
  // Whether the key's outbox row is 'confirmed': a transaction sent under it was mined and did not
  // revert. Throws NodeError: Db.
  runtime::Task<bool> write_confirmed(std::string business_key) const;

  // An outbox row's state, hash, nonce, the hashes it replaced (space-separated) and the account
  // that signed it (none for rows written before it was kept).
  using OutboxRow = std::tuple<std::string, std::optional<std::string>, std::optional<std::int64_t>,
                               std::optional<std::string>, std::optional<std::string>>;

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
