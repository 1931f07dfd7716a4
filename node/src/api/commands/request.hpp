// Reading a command's `req` into its record with the strict JSON reader: a value that does not fit
// ends the command with InvalidInput "Invalid request: {reader's description}." before anything
// runs. Texts that are secrets (passwords, phrases, keys) are read straight into SecretBytes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/reader.hpp"
#include "base/secret.hpp"
#include "base/sentences.hpp"

namespace vortan::json {

template <>
struct Reader<SecretBytes> {
  static SecretBytes read(Cursor& cursor) {
    if (cursor.peek() != Token::String) cursor.fail_invalid_type("a string");
    return SecretBytes(std::string_view(cursor.next().text));
  }
};

}  // namespace vortan::json

namespace vortan::api::commands {

template <class T, class... Fields>
T read_request(const nlohmann::json& req, std::string_view name, const Fields&... fields) {
  try {
    json::Cursor cursor = json::Cursor::of(req);
    return json::read_record<T>(cursor, name, fields...);
  } catch (const json::Error& error) {
    throw NodeError::invalid_input(sentence::fill(sentence::kInvalidRequest, {error.what()}));
  }
}

}  // namespace vortan::api::commands
