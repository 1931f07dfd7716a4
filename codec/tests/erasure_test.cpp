/*
 * Checks how data is cut into k data shards, extended with 2k recovery shards and rebuilt from k
 * of the n = 3k. The encode helper pads and codes pseudo-random bytes into an Encoded, where a
 * shard's position is its index; decode hands a choice of those shards back with the layout, and
 * the tests compare the result with the kept data. Other tests call Layout::make, encode_shards
 * and decode_shards directly to pin shard lengths, refusals and exact recovery bytes. The
 * generators have fixed seeds, so a run can be repeated.
 */
#include "vortan/codec/stream/erasure.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <random>

#include "expect_error.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::codec::stream {
namespace {

using test::error_of;

std::string hex(core::ByteSlice bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

struct Encoded {
  Layout layout;
  std::vector<std::uint8_t> data;
  std::vector<std::vector<std::uint8_t>> shards;  // all n, data shards first
};

Encoded encode(std::uint64_t data_len, std::uint32_t k, std::uint64_t seed) {
  Encoded encoded{Layout::make(data_len, k), {}, {}};
  std::mt19937_64 rng(seed);
  encoded.data.resize(data_len);
  for (auto& byte : encoded.data) byte = static_cast<std::uint8_t>(rng());
  std::vector<core::ByteSlice> data_shards;
  for (std::uint32_t i = 0; i < k; ++i) {
    // Starts as zeros because the data may end inside a shard. With 1000 bytes and k = 4,
    // shard_bytes is 256, so shard 3 starts at 768, takes the last 232 bytes and keeps 24 zeros.
    std::vector<std::uint8_t> shard(encoded.layout.shard_bytes, 0);
    const std::uint64_t start = i * encoded.layout.shard_bytes;
    // A whole shard can lie past the end of short data and then stays zero; the check also keeps
    // data_len - start from wrapping around.
    if (start < data_len) {
      const std::uint64_t take = std::min<std::uint64_t>(encoded.layout.shard_bytes, data_len - start);
      std::copy_n(encoded.data.begin() + static_cast<std::ptrdiff_t>(start), take, shard.begin());
    }
    encoded.shards.push_back(std::move(shard));
  }
  // Must run while the list holds just the k data shards; once the recovery shards are appended
  // they would be passed to the coder as input too.
  for (const auto& shard : encoded.shards) data_shards.push_back(shard);
  auto recovery = encode_shards(k, data_shards);
  for (auto& shard : recovery) encoded.shards.push_back(std::move(shard));
  return encoded;
}

// Each index must be below n, since it picks the shard without a bounds check; it also travels
// with the shard to tell the decoder which one it is.
std::vector<std::uint8_t> decode(const Encoded& encoded, const std::vector<std::uint32_t>& indices) {
  std::vector<IndexedShard> list;
  for (std::uint32_t index : indices) list.push_back({index, encoded.shards[index]});
  return decode_shards(encoded.layout, list);
}

TEST(ErasureLayout, ShardLengths) {
  struct Case {
    std::uint64_t data_len;
    std::uint32_t k;
    std::uint64_t shard_bytes;
  };
  // The length is data_len / k rounded up, then raised to a multiple of 64, at least 64. For 193
  // bytes and k = 3 that is 65, hence 128, while 192 bytes give exactly 64.
  const Case cases[] = {{0, 1, 64}, {100, 3, 64}, {193, 3, 128}, {192, 3, 64}, {1, 5, 64}, {1 << 20, 4, 1 << 18}};
  for (const auto& c : cases) {
    const Layout layout = Layout::make(c.data_len, c.k);
    EXPECT_EQ(layout, (Layout{c.k, 3 * c.k, c.shard_bytes, c.data_len})) << c.data_len << " " << c.k;
  }
}

TEST(ErasureLayout, RefusesWhatTheCoderRefuses) {
  // The coder's own refusal of 86 data shards (258 in all).
  const std::vector<std::uint8_t> block(64);
  const std::vector<core::ByteSlice> many(86, block);
  const auto coder_refusal = error_of([&] { encode_shards(86, many); });
  // Stops the test if the coder accepted 86: the next line reads the optional, and an empty one in
  // the table below would mean that Layout::make has to accept 86.
  ASSERT_TRUE(coder_refusal.has_value());
  ASSERT_EQ(coder_refusal->kind(), Error::Kind::Erasure);

  struct Case {
    std::uint32_t k;
    std::optional<Error> refusal;
  };
  // The cases sit on both sides of two limits. 3 · 85 = 255 shards is the most the field allows. 3
  // · 1,431,655,765 = 2^32 − 1 still fits n and gets the coder's refusal, while one more overflows
  // 32 bits and is refused as a parameter.
  const Case cases[] = {
      {0, Error::invalid_param("k phải >= 1")},
      {1, std::nullopt},
      {85, std::nullopt},
      {86, coder_refusal},
      {1'000, Error::erasure("too many shards: 1000 data and 2000 recovery shards exceed the 255 that GF(2^8) allows")},
      {1'431'655'765, Error::erasure("too many shards: 1431655765 data and 2863311530 recovery shards exceed the 255 "
                                     "that GF(2^8) allows")},
      {1'431'655'766, Error::invalid_param("k quá lớn")},
      {UINT32_MAX, Error::invalid_param("k quá lớn")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    EXPECT_EQ(error_of([&] { Layout::make(1'000'000, c.k); }), c.refusal);
  }
  const Layout largest = Layout::make(1'000'000, 85);
  EXPECT_EQ(largest.n, 255u);
  // The largest layout the coder accepts also encodes.
  const std::vector<core::ByteSlice> most(85, block);
  EXPECT_EQ(encode_shards(85, most).size(), 170u);
}

TEST(ErasureCoding, GoldenRecoveryBytes) {
  // Fixed forever: recovery shards already fingerprinted on chain decode only with this construction.
  std::vector<std::vector<std::uint8_t>> data(4, std::vector<std::uint8_t>(64));
  for (std::size_t i = 0; i < 4; ++i) {
    // The cast keeps the value modulo 256: shard 1 begins with 64 · 7 + 3 = 451, stored as 195.
    for (std::size_t b = 0; b < 64; ++b) data[i][b] = static_cast<std::uint8_t>((i * 64 + b) * 7 + 3);
  }
  const std::vector<core::ByteSlice> slices(data.begin(), data.end());
  const auto recovery = encode_shards(4, slices);
  ASSERT_EQ(recovery.size(), 8u);
  EXPECT_EQ(hex(core::ByteSlice(recovery[0]).first(16)), "c1fcbb866615686f922f5255b588bb86");
  EXPECT_EQ(hex(core::ByteSlice(recovery[7]).last(16)), "e41e0bf1a75e4e07de2737c89e64778d");
  // The two excerpts cover 32 bytes; hashing all eight recovery shards in index order pins the
  // rest as well as their order.
  std::vector<std::uint8_t> all;
  for (const auto& shard : recovery) all.insert(all.end(), shard.begin(), shard.end());
  EXPECT_EQ(hex(core::merkle::keccak256(all)), "d38fde5dace1c247090b0698baad3ec9e46ae1e057b11f6648ba926ce470d8ca");
}

TEST(ErasureCoding, EveryKSubsetDecodesForSmallK) {
  for (std::uint32_t k = 1; k <= 4; ++k) {
    const auto encoded = encode(k * 100 + 7, k, k);
    const std::uint32_t n = 3 * k;
    // Bit i of the mask stands for shard i, and masks without exactly k bits are skipped. For k =
    // 4 that leaves 495 subsets out of 4,096 masks.
    for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
      if (std::popcount(mask) != static_cast<int>(k)) continue;
      std::vector<std::uint32_t> indices;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (mask & (1u << i)) indices.push_back(i);
      }
      ASSERT_EQ(decode(encoded, indices), encoded.data) << "k " << k << " mask " << mask;
    }
  }
}

TEST(ErasureCoding, RandomKSubsetsDecodeForLargeK) {
  std::mt19937_64 rng(17);
  for (std::uint32_t k : {16u, 64u, 85u}) {
    const auto encoded = encode(k * 1000 + 13, k, k);
    std::vector<std::uint32_t> all(3 * k);
    std::iota(all.begin(), all.end(), 0);
    for (int round = 0; round < 12; ++round) {
      // There are too many subsets to try them all at these sizes, so the first k of a fresh
      // shuffle are taken, which also lists the shards out of order.
      std::shuffle(all.begin(), all.end(), rng);
      std::vector<std::uint32_t> chosen(all.begin(), all.begin() + k);
      if (round == 0) std::iota(chosen.begin(), chosen.end(), 2 * k);  // recovery shards only
      ASSERT_EQ(decode(encoded, chosen), encoded.data) << "k " << k << " round " << round;
    }
  }
}

TEST(ErasureCoding, StripesEncodeLikeWholeShards) {
  const std::uint32_t k = 3;
  const std::uint64_t shard_bytes = (1 << 20) + 64;
  const auto encoded = encode(k * shard_bytes - 5, k, 99);
  ASSERT_EQ(encoded.layout.shard_bytes, shard_bytes);
  std::vector<std::vector<std::uint8_t>> striped(2 * k);
  // Makes two stripes, one of 1,048,576 bytes and one of the remaining 64. That the joined results
  // equal the whole-shard ones shows that recovery bytes depend only on data at the same stripe's
  // offsets.
  for (std::uint64_t offset = 0; offset < shard_bytes; offset += 1 << 20) {
    const std::uint64_t length = std::min<std::uint64_t>(1 << 20, shard_bytes - offset);
    std::vector<core::ByteSlice> stripe;
    for (std::uint32_t i = 0; i < k; ++i) stripe.push_back(core::ByteSlice(encoded.shards[i]).subspan(offset, length));
    const auto recovery = encode_shards(k, stripe);
    for (std::uint32_t j = 0; j < 2 * k; ++j) striped[j].insert(striped[j].end(), recovery[j].begin(), recovery[j].end());
  }
  for (std::uint32_t j = 0; j < 2 * k; ++j) EXPECT_EQ(striped[j], encoded.shards[k + j]) << j;
}

TEST(ErasureCoding, EncodingRefusals) {
  const std::vector<std::uint8_t> block(64), other(128), odd(65);
  using Slices = std::vector<core::ByteSlice>;
  EXPECT_EQ(error_of([&] { encode_shards(2, Slices{block}); }), Error::invalid_param("số mảnh gốc"));
  // An empty list does match k = 0, so the count is accepted and the missing shard length is what
  // gets refused.
  EXPECT_EQ(error_of([&] { encode_shards(0, Slices{}); }), Error::invalid_param("độ dài mảnh"));
  EXPECT_EQ(error_of([&] { encode_shards(1, Slices{core::ByteSlice{}}); }), Error::invalid_param("độ dài mảnh"));
  EXPECT_EQ(error_of([&] { encode_shards(1, Slices{odd}); }), Error::invalid_param("độ dài mảnh"));
  EXPECT_EQ(error_of([&] { encode_shards(2, Slices{block, other}); }), Error::invalid_param("độ dài mảnh"));
  const Slices many(86, block);
  const auto refused = error_of([&] { encode_shards(86, many); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), Error::Kind::Erasure);
  EXPECT_NE(refused->detail().find("255"), std::string::npos);
}

TEST(ErasureCoding, DecodingRefusals) {
  const auto encoded = encode(1000, 4, 5);
  const std::vector<std::uint8_t> short_shard(encoded.layout.shard_bytes - 64);
  auto list = [&](std::vector<std::uint32_t> indices) {
    std::vector<IndexedShard> shards;
    for (std::uint32_t index : indices) shards.push_back({index, encoded.shards[index]});
    return shards;
  };

  // k − 1 distinct shards, one listed twice.
  EXPECT_EQ(error_of([&] { decode_shards(encoded.layout, list({0, 5, 5, 9})); }), Error::not_enough_shards());
  auto with_short = list({0, 1, 2, 3, 4});
  // The five full shards would be enough for k = 4, yet a single short one among them fails the
  // call instead of being skipped.
  with_short.insert(with_short.begin() + 2, IndexedShard{6, short_shard});
  EXPECT_EQ(error_of([&] { decode_shards(encoded.layout, with_short); }), Error::invalid_param("độ dài mảnh"));
  auto with_outside = list({0, 1, 2, 3});
  // With n = 12 the valid indices are 0 to 11. The four data shards before it already suffice, but
  // the index is refused all the same.
  with_outside.push_back({12, encoded.shards[0]});
  EXPECT_EQ(error_of([&] { decode_shards(encoded.layout, with_outside); }), Error::invalid_param("chỉ số mảnh"));

  // All data shards present: the coder is not needed, even with a count it would refuse.
  Layout wide = encoded.layout;
  wide.n = 300;
  // The list runs backwards, so this also shows that shards are placed by index and not by their
  // position in the list.
  EXPECT_EQ(decode_shards(wide, list({3, 2, 1, 0})), encoded.data);
  // Data shard 3 is missing here, so the coder has to run and its limit applies to the 300 shards.
  const auto refused = error_of([&] { decode_shards(wide, list({0, 1, 2, 11})); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), Error::Kind::Erasure);
}

TEST(ErasureCoding, OutputIsCutToTheDataLength) {
  const auto encoded = encode(1000, 4, 6);
  EXPECT_EQ(decode(encoded, {4, 5, 6, 7}).size(), 1000u);
  Layout longer = encoded.layout;
  longer.data_len = 1 << 20;
  std::vector<IndexedShard> shards;
  for (std::uint32_t i = 0; i < 4; ++i) shards.push_back({i, encoded.shards[i]});
  // A data_len beyond what the shards hold adds no bytes: the output ends at 4 · 256 = 1,024, not
  // at 2^20.
  EXPECT_EQ(decode_shards(longer, shards).size(), 4 * encoded.layout.shard_bytes);
}

}  // namespace
}  // namespace vortan::codec::stream
