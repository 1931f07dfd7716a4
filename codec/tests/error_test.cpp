/*
 * Pins the exact display text of each error listed, with its detail after the colon where it
 * carries one, and that what() gives the same text.
 */
#include "vortan/codec/error.hpp"

#include <gtest/gtest.h>

namespace vortan::codec {
namespace {

TEST(CodecError, DisplayTextOfEveryKind) {
  struct Case {
    Error error;
    const char* display;
  };
  const Case cases[] = {
      {Error::format("magic"), "định dạng không hợp lệ: magic"},
      {Error::key_commitment_mismatch(), "khoá không khớp cam kết khoá của file"},
      {Error::decrypt_failed(), "giải mã thất bại (dữ liệu bị sửa hoặc sai khoá)"},
      {Error::invalid_param("k = 0"), "tham số không hợp lệ: k = 0"},
      {Error::not_enough_shards(), "không đủ mảnh để dựng lại dữ liệu"},
      {Error::erasure("matrix not invertible"), "erasure coding: matrix not invertible"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(c.error.what(), c.display);
  }
}

}  // namespace
}  // namespace vortan::codec
