// The error value of the SQL access layer: SQLite's result code and its message.
#pragma once

#include <exception>
#include <string>

namespace vortan::db {

class Error : public std::exception {
 public:
  Error(int code, std::string message) : code_(code), message_(std::move(message)) {}

  // SQLite's extended result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY, ...), or 0 for a
  // failure of the layer itself (a pool that is closed, a row of the wrong shape).
  int code() const noexcept { return code_; }
  const std::string& display() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::string message_;
};

}  // namespace vortan::db
