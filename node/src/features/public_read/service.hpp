// Read permits and public files. A read permit is the text "vortan-read:{owner}:{expiry}" signed
// by the owner's wallet as a personal message; providers check it before they serve data that is
// not public. Making a file public publishes its stream key on the market, after which providers
// serve the order to anyone. The permit functions are pure and safe from any thread;
// PublicReadService is immutable and may be used from several tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime/task.hpp"
#include "features/public_read/ports.hpp"
#include "net/wire.hpp"

namespace vortan::features::chain_sync {
class ChainSyncService;
}

namespace vortan::features::public_read {

// A provider refuses a permit whose expiry lies further ahead of its clock.
inline constexpr std::uint64_t kMaxPermitValidity = 604'800;

// "vortan-read:{owner}:{expiry}", the owner in lower case, the expiry in Unix seconds.
std::string read_permit_message(std::string_view owner, std::uint64_t expiry);

// Checks that the permit is the given owner's, valid at `now` for at most seven days more, and
// signed by that owner's key (v 0, 1, 27, 28 or EIP-155 35 and up; a high s is accepted).
// Throws NodeError::Coded with Unauthorized and the sentence of the first rule that fails.
void verify_read_permit(const net::wire::ReadAuth& auth, std::string_view owner, std::uint64_t now);

struct MarkedPublic {
  std::string tx_hash;  // "0x" and 64 lower-case hex digits
  std::string public_url;  // web_url without trailing "/", "/public/" and the order id
};

class PublicReadService {
 public:
  PublicReadService(std::shared_ptr<chain_sync::ChainSyncService> mirror, std::shared_ptr<const PublicReadChain> chain,
                    std::shared_ptr<const FilesKey> files_key, std::string web_url);

  // Publishes the file key of the caller's own order, read from its sealed manifest, and records it
  // in the mirror. Throws NodeError: NotFound "Order not found." or "The file manifest is not
  // available yet.", Unauthorized "Only the data owner can make this file public.", Conflict "This
  // file is already public." (nothing is sent), the files key's, the manifest's and the chain's
  // errors. A key that cannot be recorded after the transaction is only logged: the chain sync
  // records it from the contract's event.
  runtime::Task<MarkedPublic> mark_public(std::uint64_t order_id) const;

 private:
  std::shared_ptr<chain_sync::ChainSyncService> mirror_;
  std::shared_ptr<const PublicReadChain> chain_;
  std::shared_ptr<const FilesKey> files_key_;
  std::string web_url_;
};

}  // namespace vortan::features::public_read
