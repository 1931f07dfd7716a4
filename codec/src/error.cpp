/*
 * Builds the codec's errors, pairing each kind with a readable message that is composed once, at
 * construction.
 */
#include "vortan/codec/error.hpp"

namespace vortan::codec {

namespace {

// Kinds whose text is fixed ignore detail.
std::string display_text(Error::Kind kind, const std::string& detail) {
  switch (kind) {
    case Error::Kind::Format:
      return "định dạng không hợp lệ: " + detail;
    case Error::Kind::KeyCommitmentMismatch:
      return "khoá không khớp cam kết khoá của file";
    case Error::Kind::DecryptFailed:
      return "giải mã thất bại (dữ liệu bị sửa hoặc sai khoá)";
    case Error::Kind::InvalidParam:
      return "tham số không hợp lệ: " + detail;
    case Error::Kind::NotEnoughShards:
      return "không đủ mảnh để dựng lại dữ liệu";
    case Error::Kind::Erasure:
      return "erasure coding: " + detail;
  }
  return detail;
}

}  // namespace

// display_text reads kind_ and detail_, so the class must declare both before display_: members
// initialise in declaration order.
Error::Error(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), display_(display_text(kind_, detail_)) {}

}  // namespace vortan::codec
