// The sealed manifest: the input both as a sealed blob and as the JSON text inside a blob sealed
// under the fuzzer's key, so that the reader of the text is reached. A manifest that opens seals
// and opens again as the same record.
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "aes_gcm.hpp"
#include "vortan/codec/error.hpp"
#include "vortan/codec/stream/labels.hpp"
#include "vortan/codec/stream/manifest.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::codec::stream;

namespace {

constexpr std::array<std::uint8_t, 32> kKey = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                               7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
constexpr std::array<std::uint8_t, 12> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::optional<Manifest> open(core::ByteSlice sealed) {
  try {
    return open_manifest(kKey, sealed);
  } catch (const codec::Error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteSlice input(data, size);
  {
    fuzz::AllocationBound bound(size, 8);
    open(input);
  }
  // "VRTM" ‖ nonce ‖ the input sealed ‖ tag.
  std::vector<std::uint8_t> sealed(4 + kNonce.size() + size + codec::gcm_tag_len);
  std::memcpy(sealed.data(), "VRTM", 4);
  std::memcpy(sealed.data() + 4, kNonce.data(), kNonce.size());
  const codec::AesGcm cipher(kKey);
  fuzz::check(cipher.seal(kNonce, core::bytes_of(manifest_label), input, std::span(sealed).subspan(4 + kNonce.size())),
              "the fuzzer's own seal failed");
  std::optional<Manifest> manifest;
  {
    fuzz::AllocationBound bound(size, 16);
    manifest = open(sealed);
  }
  if (!manifest) return 0;
  const auto resealed = seal_manifest(kKey, kNonce, *manifest);
  fuzz::check(open(resealed) == manifest, "a manifest sealed again opens as another");
  return 0;
}
