/*
 * Turns a manifest into JSON sealed with AES-256-GCM, and back. Sealing writes magic, nonce,
 * ciphertext and tag into one buffer, with a fixed label as associated data. Opening checks magic
 * and length, decrypts, and only then parses: the parser feeds StrictBuilder, whose JSON tree
 * manifest_value reads field by field through Fields and the typed helpers. A failed tag gives
 * decrypt_failed, while a bad shape, type or range gives the one format error from not_a_manifest.
 */
#include "vortan/codec/stream/manifest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>

#include "aes_gcm.hpp"
#include "vortan/codec/stream/labels.hpp"

namespace vortan::codec::stream {

namespace {

using nlohmann::json;

constexpr std::uint8_t magic[4] = {'V', 'R', 'T', 'M'};
// 4 + 12 + 16 = 32 bytes, the size of a sealed empty text; open_manifest relies on it when it
// subtracts the tag length.
constexpr std::size_t min_sealed_len = sizeof(magic) + gcm_nonce_len + gcm_tag_len;

Error not_a_manifest() { return Error::format("bản kê"); }

// Builds a JSON value from the parser's events, refusing an object that repeats a key. Stops at
// the first problem; the parser itself refuses anything after the value.
class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  json& result() { return root_; }

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(number_integer_t value) { return add(value); }
  bool number_unsigned(number_unsigned_t value) { return add(value); }
  bool number_float(number_float_t value, const string_t&) { return add(value); }
  bool string(string_t& value) { return add(std::move(value)); }
  // JSON text has no binary values, but the parser's handler interface asks for this method.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse stop and fail. Otherwise the key is inserted with a null
  // value, and member_ points at that slot until place() fills it.
  bool key(string_t& name) {
    json& object = *open_.back();
    if (object.contains(name)) return false;
    member_ = &object[name];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      // push_back may move the array's elements, yet no pointer in open_ dangles: an element that
      // is itself open is the last one, and nothing is added beside it until it closes.
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool add(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    // The container is placed empty and then filled through the pointer, so it must be in the tree
    // before its children arrive.
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  // The containers not yet closed, outermost first; the last one receives the next value.
  std::vector<json*> open_;
  json* member_ = nullptr;
};

// The fields of a record, from an object by name or from an array by position.
class Fields {
 public:
  // An object may hold further keys, which are passed over; an array must have exactly as many
  // elements as there are names. The pointers refer into value, which must outlive this.
  Fields(const json& value, std::initializer_list<const char*> names) {
    if (value.is_object()) {
      for (const char* name : names) {
        const auto found = value.find(name);
        if (found == value.end()) throw not_a_manifest();
        fields_.push_back(&*found);
      }
    } else if (value.is_array() && value.size() == names.size()) {
      for (const json& element : value) fields_.push_back(&element);
    } else {
      throw not_a_manifest();
    }
  }
  const json& operator[](std::size_t i) const { return *fields_[i]; }

 private:
  std::vector<const json*> fields_;
};

std::uint64_t unsigned_value(const json& value, std::uint64_t max) {
  // The parser marks only non-negative integers as unsigned, so -1 and 1.0 are refused, as is a
  // number past 64 bits, which it stores as floating point.
  if (!value.is_number_unsigned()) throw not_a_manifest();
  const auto number = value.get<std::uint64_t>();
  if (number > max) throw not_a_manifest();
  return number;
}

std::string text_value(const json& value) {
  if (!value.is_string()) throw not_a_manifest();
  return value.get<std::string>();
}

template <typename Element>
std::vector<Element> list_value(const json& value, Element (*element)(const json&)) {
  if (!value.is_array()) throw not_a_manifest();
  std::vector<Element> list;
  list.reserve(value.size());
  for (const json& item : value) list.push_back(element(item));
  return list;
}

std::uint64_t u64_value(const json& value) { return unsigned_value(value, std::numeric_limits<std::uint64_t>::max()); }
std::uint32_t u32_value(const json& value) {
  return static_cast<std::uint32_t>(unsigned_value(value, std::numeric_limits<std::uint32_t>::max()));
}

Layout layout_value(const json& value) {
  const Fields fields(value, {"k", "n", "shard_bytes", "data_len"});
  return {u32_value(fields[0]), u32_value(fields[1]), u64_value(fields[2]), u64_value(fields[3])};
}

Manifest manifest_value(const json& value) {
  const Fields fields(value, {"version", "name", "plaintext_len", "layout", "roots", "leaf_counts", "file_key",
                              "created_at"});
  Manifest manifest;
  // Bounded before the cast: 256 is refused instead of turning into 0.
  manifest.version = static_cast<std::uint8_t>(unsigned_value(fields[0], 255));
  manifest.name = text_value(fields[1]);
  manifest.plaintext_len = u64_value(fields[2]);
  manifest.layout = layout_value(fields[3]);
  manifest.roots = list_value(fields[4], text_value);
  manifest.leaf_counts = list_value(fields[5], u64_value);
  manifest.file_key = text_value(fields[6]);
  manifest.created_at = u64_value(fields[7]);
  // folder is optional and found by name alone; an array has no place for it, since its length is
  // fixed at eight.
  if (value.is_object()) {
    if (const auto folder = value.find("folder"); folder != value.end()) {
      if (!folder->is_boolean()) throw not_a_manifest();
      manifest.folder = folder->get<bool>();
    }
  }
  return manifest;
}

}  // namespace

// ordered_json keeps keys in the order they are added, so reordering these lines changes the text.
std::string manifest_json(const Manifest& manifest) {
  nlohmann::ordered_json layout;
  layout["k"] = manifest.layout.k;
  layout["n"] = manifest.layout.n;
  layout["shard_bytes"] = manifest.layout.shard_bytes;
  layout["data_len"] = manifest.layout.data_len;
  nlohmann::ordered_json value;
  value["version"] = manifest.version;
  value["name"] = manifest.name;
  value["plaintext_len"] = manifest.plaintext_len;
  value["layout"] = std::move(layout);
  value["roots"] = manifest.roots;
  value["leaf_counts"] = manifest.leaf_counts;
  value["file_key"] = manifest.file_key;
  value["created_at"] = manifest.created_at;
  if (manifest.folder) value["folder"] = *manifest.folder;
  try {
    // dump() throws when a string is not valid UTF-8.
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    throw not_a_manifest();
  }
}

// The nonce must not repeat under the same key with another manifest, as GCM then loses its
// secrecy and integrity.
std::vector<std::uint8_t> seal_manifest(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                        const Manifest& manifest) {
  const std::string text = manifest_json(manifest);
  std::vector<std::uint8_t> sealed(sizeof(magic) + gcm_nonce_len + text.size() + gcm_tag_len);
  std::copy(std::begin(magic), std::end(magic), sealed.begin());
  std::copy(nonce.begin(), nonce.end(), sealed.begin() + sizeof(magic));
  const AesGcm cipher(key);
  if (!cipher.seal(nonce, core::bytes_of(manifest_label), core::bytes_of(text),
                   std::span(sealed).subspan(sizeof(magic) + gcm_nonce_len))) {
    throw Error::decrypt_failed();
  }
  return sealed;
}

Manifest open_manifest(std::span<const std::uint8_t, 32> key, core::ByteSlice sealed) {
  if (sealed.size() < min_sealed_len || !std::equal(std::begin(magic), std::end(magic), sealed.begin())) {
    throw not_a_manifest();
  }
  const std::span<const std::uint8_t, gcm_nonce_len> nonce(sealed.data() + sizeof(magic), gcm_nonce_len);
  const core::ByteSlice body = sealed.subspan(sizeof(magic) + gcm_nonce_len);
  std::string text(body.size() - gcm_tag_len, '\0');
  const AesGcm cipher(key);
  if (!cipher.open(nonce, core::bytes_of(manifest_label), body,
                   std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()))) {
    throw Error::decrypt_failed();
  }
  StrictBuilder builder;
  // False on malformed text, a repeated key or, because of the last argument, anything after the
  // value.
  if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) throw not_a_manifest();
  return manifest_value(builder.result());
}

}  // namespace vortan::codec::stream
