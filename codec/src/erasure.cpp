#include "vortan/codec/stream/erasure.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>

namespace vortan::codec::stream {

namespace {

// GF(2^8) gives the Cauchy construction at most 255 distinct rows.
constexpr std::uint64_t max_total_shards = 255;

// ISA-L takes lengths as int; longer shards are coded in 64-aligned pieces.
constexpr std::uint64_t piece = std::uint64_t{1} << 30;

void check_total(std::uint64_t data_shards, std::uint64_t total) {
  if (total > max_total_shards) {
    throw Error::erasure("too many shards: " + std::to_string(data_shards) + " data and " +
                         std::to_string(total - data_shards) + " recovery shards exceed the 255 that GF(2^8) allows");
  }
}

// The n × k systematic encoding matrix: the identity on top of the Cauchy rows.
std::vector<unsigned char> encoding_matrix(int k, int n) {
  std::vector<unsigned char> matrix(static_cast<std::size_t>(n) * static_cast<std::size_t>(k));
  gf_gen_cauchy1_matrix(matrix.data(), n, k);
  return matrix;
}

// outputs[r] = Σ_j rows[r][j] · inputs[j] over GF(2^8), for every byte of the given length.
void apply_rows(std::span<const unsigned char> rows, int inputs_count, std::span<unsigned char*> outputs,
                std::span<const std::uint8_t* const> inputs, std::uint64_t length) {
  const int outputs_count = static_cast<int>(outputs.size());
  std::vector<unsigned char> tables(32 * rows.size());
  ec_init_tables(inputs_count, outputs_count, const_cast<unsigned char*>(rows.data()), tables.data());
  std::vector<unsigned char*> in(inputs.size());
  std::vector<unsigned char*> out(outputs.size());
  for (std::uint64_t done = 0; done < length; done += piece) {
    const std::uint64_t part = std::min(piece, length - done);
    for (std::size_t j = 0; j < inputs.size(); ++j) in[j] = const_cast<unsigned char*>(inputs[j]) + done;
    for (std::size_t r = 0; r < outputs.size(); ++r) out[r] = outputs[r] + done;
    ec_encode_data(static_cast<int>(part), inputs_count, outputs_count, tables.data(), in.data(), out.data());
  }
}

}  // namespace

Layout Layout::make(std::uint64_t data_len, std::uint32_t k) {
  if (k == 0) throw Error::invalid_param("k phải >= 1");
  if (std::uint64_t{k} * 3 > UINT32_MAX) throw Error::invalid_param("k quá lớn");
  // A layout the coder would refuse could be quoted and paid for, yet never uploaded.
  check_total(k, 3 * std::uint64_t{k});
  std::uint64_t shard = data_len / k + (data_len % k != 0 ? 1 : 0);
  shard = std::max<std::uint64_t>(shard, 1);
  shard = (shard + 63) / 64 * 64;
  return {k, 3 * k, shard, data_len};
}

namespace {

// The checks of an encoding, in their order, before anything is allocated.
void check_data_shards(std::uint32_t k, std::span<const core::ByteSlice> data_shards) {
  if (data_shards.size() != k) throw Error::invalid_param("số mảnh gốc");
  if (data_shards.empty() || data_shards[0].empty() || data_shards[0].size() % 64 != 0 ||
      std::any_of(data_shards.begin(), data_shards.end(),
                  [&](core::ByteSlice shard) { return shard.size() != data_shards[0].size(); })) {
    throw Error::invalid_param("độ dài mảnh");
  }
  check_total(k, 3 * std::uint64_t{k});
}

}  // namespace

std::vector<std::vector<std::uint8_t>> encode_shards(std::uint32_t k, std::span<const core::ByteSlice> data_shards) {
  check_data_shards(k, data_shards);
  std::vector<std::vector<std::uint8_t>> recovery(2 * std::uint64_t{k}, std::vector<std::uint8_t>(data_shards[0].size()));
  const std::vector<std::span<std::uint8_t>> outputs(recovery.begin(), recovery.end());
  encode_shards_into(k, data_shards, outputs);
  return recovery;
}

void encode_shards_into(std::uint32_t k, std::span<const core::ByteSlice> data_shards,
                        std::span<const std::span<std::uint8_t>> recovery_shards) {
  check_data_shards(k, data_shards);
  const std::uint64_t recovery = 2 * std::uint64_t{k};
  const std::uint64_t length = data_shards[0].size();
  if (recovery_shards.size() != recovery ||
      std::any_of(recovery_shards.begin(), recovery_shards.end(),
                  [&](std::span<std::uint8_t> shard) { return shard.size() != length; })) {
    throw Error::invalid_param("độ dài mảnh");
  }

  const int data_count = static_cast<int>(k);
  const auto matrix = encoding_matrix(data_count, static_cast<int>(k + recovery));
  std::vector<unsigned char*> outputs;
  std::vector<const std::uint8_t*> inputs;
  for (const auto& shard : recovery_shards) outputs.push_back(shard.data());
  for (const auto& shard : data_shards) inputs.push_back(shard.data());
  apply_rows(std::span(matrix).subspan(static_cast<std::size_t>(data_count) * data_count), data_count, outputs,
             inputs, length);
}

namespace {

// The listed shards by index, checked in list order; a repeated shard counts once, the later copy
// winning. The layout's counts come from a manifest and are not trusted to size anything.
std::map<std::uint32_t, core::ByteSlice> present_shards(const Layout& layout, std::span<const IndexedShard> shards) {
  std::map<std::uint32_t, core::ByteSlice> present;
  for (const IndexedShard& shard : shards) {
    if (shard.bytes.size() != layout.shard_bytes) throw Error::invalid_param("độ dài mảnh");
    if (shard.index >= layout.k && shard.index >= layout.n) throw Error::invalid_param("chỉ số mảnh");
    present[shard.index] = shard.bytes;
  }
  if (present.size() < layout.k) throw Error::not_enough_shards();
  return present;
}

// Every data shard into its buffer: copied when present, restored from the first k shards
// otherwise.
void decode_present(const Layout& layout, const std::map<std::uint32_t, core::ByteSlice>& present,
                    std::span<const std::span<std::uint8_t>> data_shards) {
  const std::uint32_t k = layout.k;
  std::vector<std::uint32_t> missing;
  for (std::uint32_t i = 0; i < k; ++i) {
    const auto found = present.find(i);
    if (found == present.end()) {
      missing.push_back(i);
    } else {
      std::copy(found->second.begin(), found->second.end(), data_shards[i].begin());
    }
  }
  if (missing.empty()) return;
  check_total(k, layout.n);
  const int data_count = static_cast<int>(k);
  const auto matrix = encoding_matrix(data_count, static_cast<int>(layout.n));

  // The first k shards present, and the rows that made them.
  std::vector<const std::uint8_t*> inputs;
  std::vector<unsigned char> survivors;
  for (const auto& [index, bytes] : present) {
    if (inputs.size() == k) break;
    inputs.push_back(bytes.data());
    survivors.insert(survivors.end(), matrix.begin() + static_cast<std::ptrdiff_t>(index) * data_count,
                     matrix.begin() + static_cast<std::ptrdiff_t>(index + 1) * data_count);
  }
  std::vector<unsigned char> inverse(survivors.size());
  if (gf_invert_matrix(survivors.data(), inverse.data(), data_count) != 0) {
    throw Error::erasure("the surviving shards' rows are not invertible");
  }
  std::vector<unsigned char> rows;
  std::vector<unsigned char*> outputs;
  for (const std::uint32_t index : missing) {
    const auto row = inverse.begin() + static_cast<std::ptrdiff_t>(index) * data_count;
    rows.insert(rows.end(), row, row + data_count);
    outputs.push_back(data_shards[index].data());
  }
  apply_rows(rows, data_count, outputs, inputs, layout.shard_bytes);
}

}  // namespace

std::vector<std::uint8_t> decode_shards(const Layout& layout, std::span<const IndexedShard> shards) {
  const auto present = present_shards(layout, shards);
  // k shards of shard_bytes each are in hand, so the output is no larger than the input.
  std::vector<std::uint8_t> data(std::uint64_t{layout.k} * layout.shard_bytes);
  std::vector<std::span<std::uint8_t>> outputs;
  for (std::uint32_t i = 0; i < layout.k; ++i) {
    outputs.push_back(std::span(data).subspan(i * layout.shard_bytes, layout.shard_bytes));
  }
  decode_present(layout, present, outputs);
  data.resize(std::min(layout.data_len, data.size()));
  return data;
}

void decode_shards_into(const Layout& layout, std::span<const IndexedShard> shards,
                        std::span<const std::span<std::uint8_t>> data_shards) {
  if (data_shards.size() != layout.k ||
      std::any_of(data_shards.begin(), data_shards.end(),
                  [&](std::span<std::uint8_t> shard) { return shard.size() != layout.shard_bytes; })) {
    throw Error::invalid_param("độ dài mảnh");
  }
  decode_present(layout, present_shards(layout, shards), data_shards);
}

}  // namespace vortan::codec::stream
