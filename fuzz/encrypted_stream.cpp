// An encrypted file stream under the fuzzer's key: its header, each chunk opened on its own, and
// the whole stream. What decrypts whole must equal the chunks opened one by one.
#include <array>
#include <optional>
#include <vector>

#include "vortan/codec/error.hpp"
#include "vortan/codec/stream/encrypted_stream.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::codec::stream;

namespace {

constexpr std::array<std::uint8_t, 32> kStreamKey = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                                     9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteSlice stream(data, size);
  fuzz::AllocationBound bound(size, 4);
  try {
    (void)StreamHeader::parse(stream);
  } catch (const codec::Error&) {
    return 0;
  }
  std::optional<StreamDecryptor> decryptor;
  try {
    decryptor.emplace(StreamDecryptor::open(kStreamKey, stream));
  } catch (const codec::Error&) {
    return 0;
  }
  // The chunks that the input holds whole, each opened as a reader of one range would.
  std::vector<std::uint8_t> pieces;
  bool every_chunk_opened = true;
  const std::uint64_t length = decryptor->header().plaintext_len;
  for (std::uint64_t index = 0;; ++index) {
    const auto range = chunk_range(length, index);
    if (!range) break;
    const std::uint64_t sealed_len = range->plaintext_len + TAG_LEN;
    if (range->offset > size || sealed_len > size - range->offset) {
      every_chunk_opened = false;
      break;
    }
    try {
      const auto plain = decryptor->open_chunk(index, stream.subspan(range->offset, sealed_len));
      pieces.insert(pieces.end(), plain.begin(), plain.end());
    } catch (const codec::Error&) {
      every_chunk_opened = false;
    }
  }
  try {
    const auto whole = decrypt_stream(kStreamKey, stream);
    fuzz::check(every_chunk_opened && whole == pieces, "the whole stream and its chunks decrypt apart");
  } catch (const codec::Error&) {
    fuzz::check(!every_chunk_opened || size != encrypted_len(length), "a stream whose every chunk opens is refused");
  }
  return 0;
}
