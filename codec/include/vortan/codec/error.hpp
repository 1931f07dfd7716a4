// The one error type of the file codec: the encrypted stream, the sealed manifest and the erasure
// layout all fail with one of these kinds. It is thrown as an exception and carried by the node's
// own error type when it leaves the codec.
#pragma once

#include <exception>
#include <string>

namespace vortan::codec {

class Error : public std::exception {
 public:
  enum class Kind {
    Format,
    KeyCommitmentMismatch,
    DecryptFailed,
    InvalidParam,
    NotEnoughShards,
    Erasure,
  };

  static Error format(std::string detail) { return Error(Kind::Format, std::move(detail)); }
  static Error key_commitment_mismatch() { return Error(Kind::KeyCommitmentMismatch, {}); }
  static Error decrypt_failed() { return Error(Kind::DecryptFailed, {}); }
  static Error invalid_param(std::string detail) { return Error(Kind::InvalidParam, std::move(detail)); }
  static Error not_enough_shards() { return Error(Kind::NotEnoughShards, {}); }
  static Error erasure(std::string message) { return Error(Kind::Erasure, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  // The detail of Format and InvalidParam, the coder's message of Erasure; empty for the others.
  const std::string& detail() const noexcept { return detail_; }
  // The display text, which is also the log and error text of the node.
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_ && a.detail_ == b.detail_; }

 private:
  Error(Kind kind, std::string detail);

  Kind kind_;
  std::string detail_;
  std::string display_;
};

}  // namespace vortan::codec
