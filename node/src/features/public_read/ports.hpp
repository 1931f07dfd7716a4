// What making a file public needs from outside the feature: the market contract, written through
// the wallet's sender, and the owner's unlocked files key, which opens the order's manifest.
// Implementations are safe to call from several tasks at once.
#pragma once

#include <cstdint>
#include <string>

#include "base/runtime/task.hpp"
#include "base/secret.hpp"
#include "chain/types.hpp"

namespace vortan::features::public_read {

class PublicReadChain {
 public:
  virtual ~PublicReadChain() = default;

  // The wallet sender's address as "0x" and 40 lower-case hex digits; Locked "No wallet to sign
  // the transaction: create, import or connect one first." without a sender.
  virtual runtime::Task<std::string> signer_address() const = 0;
  // Publishes the order's file key and waits for the transaction to be mined; its hash as "0x" and
  // 64 lower-case hex digits. The sender's errors (locked, rejected, reverted, timed out) pass
  // through unchanged.
  virtual runtime::Task<std::string> mark_public(std::uint64_t order_id, chain::Hash key) const = 0;
};

class FilesKey {
 public:
  virtual ~FilesKey() = default;

  // The 32 bytes that seal and open the owner's manifests; the keys' own errors when locked.
  virtual runtime::Task<SecretBytes> unlocked_files_key() const = 0;
};

}  // namespace vortan::features::public_read
