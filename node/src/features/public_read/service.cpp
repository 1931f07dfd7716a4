/*
 * Checks signed read permits and makes an owner's order public. A permit check rebuilds the signed
 * text from the permit's own owner and expiry, recovers the signer from the signature and compares
 * it with the expected owner. Making a file public goes from the mirrored order through ownership
 * and state checks to the sealed manifest, whose file key is sent to the market and then written
 * back to the mirror.
 */
#include "features/public_read/service.hpp"

#include <algorithm>
#include <limits>

#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/sentences.hpp"
#include "chain/signing_key.hpp"
#include "features/chain_sync/service.hpp"
#include "vortan/codec/stream/manifest.hpp"

namespace vortan::features::public_read {
namespace {

constexpr logging::Logger kPublicReadLog("vortan_node::features::public_read");

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

NodeError unauthorized(std::string text) { return NodeError::coded(std::move(text), ErrorCode::Unauthorized); }

// r ‖ s ‖ v with the recovery bit that v names, or none for another length or v.
std::optional<chain::Signature> permit_signature(std::string_view text) {
  const auto bytes = hex::decode_unprefixed(text);
  if (!bytes) return std::nullopt;
  return chain::signature_from_bytes(*bytes);
}

// Drops every trailing slash first, so a base of "host//" with order 7 gives "host/public/7".
std::string public_url(std::string_view web_url, std::uint64_t order_id) {
  while (web_url.ends_with('/')) web_url.remove_suffix(1);
  return std::string(web_url) + "/public/" + std::to_string(order_id);
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

}  // namespace

// Lower-casing the owner makes the signed text independent of how the address is spelled: "0xAB"
// and "0xab" give the same message.
std::string read_permit_message(std::string_view owner, std::uint64_t expiry) {
  return "vortan-read:" + lowered(owner) + ":" + std::to_string(expiry);
}

void verify_read_permit(const net::wire::ReadAuth& auth, std::string_view owner, std::uint64_t now) {
  if (!same_ignoring_ascii_case(auth.owner, owner)) throw unauthorized("The read permit is not from the data owner.");
  // Saturates instead of wrapping: near the top of the range a wrapped sum would be small and
  // refuse every permit.
  const std::uint64_t latest =
      now > std::numeric_limits<std::uint64_t>::max() - kMaxPermitValidity ? std::numeric_limits<std::uint64_t>::max()
                                                                          : now + kMaxPermitValidity;
  // The expiry must lie strictly after now and at most the limit ahead: at now = 1000, 1001 to
  // 605800 pass, while 1000 and 605801 do not.
  if (!(now < auth.expiry && auth.expiry <= latest)) {
    throw unauthorized("The read permit has expired or is valid for too long.");
  }
  const auto signature = permit_signature(auth.sig);
  if (!signature) throw unauthorized("Invalid read permit signature.");
  // recover_address takes any s: a signature with a high s recovers the same key as its low-s twin
  // with the other recovery bit.
  const auto signer =
      chain::recover_address(chain::personal_message_hash(read_permit_message(auth.owner, auth.expiry)), *signature);
  if (!signer) throw unauthorized("Invalid read permit signature.");
  const auto owner_address = hex::Address::parse(owner);
  if (!owner_address) throw unauthorized("Invalid owner address.");
  if (owner_address->bytes != signer->bytes) throw unauthorized("The read permit was not signed by the data owner.");
}

PublicReadService::PublicReadService(std::shared_ptr<chain_sync::ChainSyncService> mirror,
                                     std::shared_ptr<const PublicReadChain> chain,
                                     std::shared_ptr<const FilesKey> files_key, std::string web_url)
    : mirror_(std::move(mirror)), chain_(std::move(chain)), files_key_(std::move(files_key)),
      web_url_(std::move(web_url)) {}

runtime::Task<MarkedPublic> PublicReadService::mark_public(std::uint64_t order_id) const {
  const auto order = co_await mirror_->get_order(order_id);
  if (!order) throw NodeError::not_found(std::string(sentence::kOrderNotFound));
  const std::string signer = co_await chain_->signer_address();
  if (lowered(order->owner) != lowered(signer)) {
    throw unauthorized(std::string(sentence::kOnlyOwnerMakesPublic));
  }
  // Judged by the mirror's copy of the order, before the files key is unlocked or a transaction
  // sent.
  if (order->file_key) throw NodeError::coded(std::string(sentence::kAlreadyPublic), ErrorCode::Conflict);
  // Unlocked before the manifest is looked at, so a locked key is reported even when the manifest
  // is also absent.
  const SecretBytes files_key = co_await files_key_->unlocked_files_key();
  if (!order->manifest) throw NodeError::not_found(std::string(sentence::kManifestNotYet));
  codec::stream::Manifest manifest;
  try {
    // The fixed-size span does not check the length itself; it relies on the port's promise of 32
    // bytes.
    manifest = codec::stream::open_manifest(std::span<const std::uint8_t, 32>(files_key.data(), 32), *order->manifest);
  } catch (const codec::Error& error) {
    throw NodeError(error);
  }
  const chain::Hash key = hex::parse_hex32(manifest.file_key);
  std::string tx_hash = co_await chain_->mark_public(order_id, key);
  // The transaction is already mined here, so a failed mirror write must not turn the published
  // result into an error. Only NodeError is absorbed; other exceptions still reach the caller.
  try {
    co_await mirror_->store_file_key(hex::encode_prefixed(key), order_id);
  } catch (const NodeError& error) {
    kPublicReadLog.warn("không ghi được khoá công khai vào chỉ mục", {{"order_id", order_id}, {"error", error.display()}});
  }
  co_return MarkedPublic{std::move(tx_hash), public_url(web_url_, order_id)};
}

}  // namespace vortan::features::public_read
