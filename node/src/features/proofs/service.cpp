#include "features/proofs/service.hpp"

#include <algorithm>
#include <vector>

#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::proofs::service {

core::Digest dataset_digest(std::span<const DatasetRecord> records) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(records.size() * 40);
  for (const auto& record : records) {
    buffer.insert(buffer.end(), record.value.begin(), record.value.end());
    for (int shift = 56; shift >= 0; shift -= 8) buffer.push_back(static_cast<std::uint8_t>(record.number >> shift));
  }
  return core::merkle::keccak256(core::ByteSlice(buffer));
}

}  // namespace vortan::features::proofs::service
