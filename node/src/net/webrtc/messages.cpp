/*
 * Converts signalling messages between JSON text and typed values. Incoming text goes through
 * read_server_message, where the Reader specialisations pick the kind by its "t" member and fill
 * in the matching struct; a caller's candidate stays JSON text there, and read_ice_candidate can
 * read such text as a record. Outgoing messages are built as an ordered JSON object by
 * message_json and written by to_json_text. diagnostic_text is a separate form for error messages,
 * which is never parsed here. The tables of error code names are tied to SignalErrorCode by
 * position.
 */
#include "net/webrtc/messages.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/json/reader.hpp"

namespace vortan::net::webrtc {

namespace {

// Indexed by the enum's value, so the order must be that of SignalErrorCode. The list in its
// Reader and kErrorCodeDiagnostics follow the same order; a new code needs an entry in all three.
constexpr std::array kErrorCodeNames = {std::string_view("not_found"), std::string_view("bad_request"),
                                        std::string_view("timeout"), std::string_view("internal")};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Holds only for characters that is_lower_hex accepts: "7" gives 7 and "c" gives 2 + 10 = 12.
int nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

// The text is built once and kept in the object, because what() returns a pointer into it. It
// takes characters, not bytes: a 32-byte nonce passes 64.
HexIdError::HexIdError(std::size_t expected_characters)
    : expected_characters_(expected_characters),
      text_("expected " + std::to_string(expected_characters) + " lowercase hex characters") {}

std::vector<std::uint8_t> parse_hex_id(std::string_view text, std::size_t n) {
  for (const char c : text) {
    if (!is_lower_hex(c)) throw HexIdError(2 * n);
  }
  // Must come before the loop below, which reads 2n characters without checking the length again.
  if (text.size() != 2 * n) throw HexIdError(2 * n);
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The first character of a pair is the high half: "a7" becomes 10 * 16 + 7 = 167.
    bytes[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) { return hex::encode(bytes); }

// The view points at a string literal, so it stays valid after the call.
std::string_view wire_name(SignalErrorCode code) { return kErrorCodeNames[static_cast<std::size_t>(code)]; }

}  // namespace vortan::net::webrtc

namespace vortan::json {

using net::webrtc::HexId;
using net::webrtc::HexIdError;
using net::webrtc::IceCandidate;
using net::webrtc::parse_id;
using net::webrtc::ServerToProvider;
using net::webrtc::SignalErrorCode;
namespace server = net::webrtc::server;

template <std::size_t N, class Tag>
struct Reader<HexId<N, Tag>> {
  static HexId<N, Tag> read(Cursor& cursor) {
    // Copied before the string is read, since reading moves the cursor on; a bad identifier is
    // then reported where its value starts. The HexIdError is turned into the reader's own
    // failure, so callers have one kind of error to handle.
    const Cursor at = cursor;
    const std::string text = read_value<std::string>(cursor);
    try {
      return parse_id<HexId<N, Tag>>(text);
    } catch (const HexIdError& error) {
      at.fail(error.what());
    }
  }
};

template <>
struct Reader<SignalErrorCode> {
  static SignalErrorCode read(Cursor& cursor) {
    // The position of the name in the list is cast straight to the enum: "timeout" is at 2, which
    // is SignalErrorCode::Timeout.
    return static_cast<SignalErrorCode>(
        read_variant_name(cursor, "SignalErrorCode", {"not_found", "bad_request", "timeout", "internal"}));
  }
};

template <>
struct Reader<IceCandidate> {
  static IceCandidate read(Cursor& cursor) {
    return read_record<IceCandidate>(cursor, "struct IceCandidate", required("candidate", &IceCandidate::candidate),
                                     nullable("sdpMid", &IceCandidate::sdp_mid),
                                     nullable("sdpMLineIndex", &IceCandidate::sdp_mline_index),
                                     nullable("usernameFragment", &IceCandidate::username_fragment),
                                     nullable("url", &IceCandidate::url));
  }
};

namespace {

// How deep a candidate value may nest: it is held, shown and read again, and each of those walks
// it recursively.
constexpr std::size_t kMaxCandidateDepth = 32;

// One untyped value, rebuilt from the reader's tokens without recursion.
nlohmann::ordered_json read_untyped(Cursor& cursor) {
  nlohmann::ordered_json root;
  // The pointers stay valid while they are in use: only the innermost container grows, and that
  // can move just its own closed children. Each open container lies in a parent that gets no new
  // member until the child is closed.
  std::vector<nlohmann::ordered_json*> open;  // the arrays and objects not yet closed, innermost last
  // One key is enough for all levels, because a container is placed under its key before any key
  // inside it is read.
  std::string key;                    // the key of the next member of the innermost object
  const auto place = [&](nlohmann::ordered_json value) -> nlohmann::ordered_json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    nlohmann::ordered_json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // Assigning through the key means that a repeated one would replace the earlier value in its
    // old position.
    return &(parent[key] = std::move(value));
  };
  // A scalar leaves `open` empty and ends the loop after one token. For {"a":[1]} the stack grows
  // to 2 and the loop ends when the closing brace empties it.
  do {
    const Cursor at = cursor;
    const Event& event = cursor.next();
    switch (event.token) {
      case Token::Null: place(nullptr); break;
      case Token::Bool: place(event.boolean); break;
      case Token::Unsigned: place(event.unsigned_value); break;
      case Token::Integer: place(event.integer_value); break;
      case Token::Float: place(event.float_value); break;
      case Token::String: place(event.text); break;
      case Token::Key: key = event.text; break;
      case Token::BeginObject:
      case Token::BeginArray:
        // Tested before the push, so 32 containers may be open at once and the opening of a 33rd
        // fails.
        if (open.size() == kMaxCandidateDepth) at.fail("the candidate is nested too deeply");
        open.push_back(place(event.token == Token::BeginObject ? nlohmann::ordered_json::object() : nlohmann::ordered_json::array()));
        break;
      case Token::EndObject:
      case Token::EndArray: open.pop_back(); break;
      default: at.fail_invalid_type("a JSON value");
    }
  } while (!open.empty());
  return root;
}

// Written without white space, with members in the order they arrived, which ordered_json keeps
// where plain json would sort them.
std::string read_candidate_value(Cursor& cursor) { return read_untyped(cursor).dump(); }

}  // namespace

template <>
struct Reader<server::Challenge> {
  static server::Challenge read(Cursor& cursor) {
    return read_record<server::Challenge>(cursor, "struct variant ServerToProvider::Challenge",
                                          required("nonce", &server::Challenge::nonce));
  }
};

// Whatever a ready notice holds besides its tag is ignored.
template <>
struct Reader<server::Ready> {
  static server::Ready read(Cursor& cursor) {
    // The value must still be consumed, or the cursor would stay in front of it for the next read.
    cursor.skip_value();
    return server::Ready{};
  }
};

template <>
struct Reader<server::Offer> {
  static server::Offer read(Cursor& cursor) {
    return read_record<server::Offer>(cursor, "struct variant ServerToProvider::Offer",
                                      required("from", &server::Offer::from), required("call", &server::Offer::call),
                                      required("sdp", &server::Offer::sdp));
  }
};

template <>
struct Reader<server::Candidate> {
  static server::Candidate read(Cursor& cursor) {
    // The candidate takes its own read function because any JSON shape is accepted at this point:
    // a value such as 5 does not fail the message. Its shape is checked only when the text is
    // given to read_ice_candidate.
    return read_record<server::Candidate>(cursor, "struct variant ServerToProvider::Candidate",
                                          required("from", &server::Candidate::from),
                                          required("call", &server::Candidate::call),
                                          nullable("candidate", &server::Candidate::candidate, &read_candidate_value));
  }
};

template <>
struct Reader<server::Error> {
  static server::Error read(Cursor& cursor) {
    return read_record<server::Error>(cursor, "struct variant ServerToProvider::Error",
                                      nullable("call", &server::Error::call), required("code", &server::Error::code),
                                      defaulted("message", &server::Error::message, std::string()));
  }
};

template <>
struct Reader<ServerToProvider> {
  static ServerToProvider read(Cursor& cursor) {
    // The names stand in the order of the variant's alternatives. Keep the two in step; a new kind
    // also needs a Reader of its own.
    return read_tagged<ServerToProvider>(cursor, "internally tagged enum ServerToProvider", "t",
                                         {"challenge", "ready", "offer", "candidate", "error"});
  }
};

}  // namespace vortan::json

namespace vortan::net::webrtc {

using nlohmann::ordered_json;

// The namespace is reopened for these two functions because a specialisation has to be declared
// before the first use that would instantiate it, and json::read needs the Readers above.
IceCandidate read_ice_candidate(std::string_view json_text) { return json::read<IceCandidate>(json_text); }

ServerToProvider read_server_message(std::string_view text) { return json::read<ServerToProvider>(text); }

namespace {

ordered_json optional_json(const auto& value) {
  if (!value) return nullptr;
  return *value;
}

ordered_json candidate_json(const IceCandidate& candidate) {
  ordered_json out = ordered_json::object();
  out["candidate"] = candidate.candidate;
  out["sdpMid"] = optional_json(candidate.sdp_mid);
  out["sdpMLineIndex"] = optional_json(candidate.sdp_mline_index);
  out["usernameFragment"] = optional_json(candidate.username_fragment);
  // The one member left out when it is none; the three before it are written as null.
  if (candidate.url) out["url"] = *candidate.url;
  return out;
}

ordered_json message_json(const ProviderToServer& message) {
  // Insertion order is output order, so each branch sets "t" first, and moving a line changes the
  // text that is sent.
  ordered_json out = ordered_json::object();
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, provider::Hello>) {
          out["t"] = "hello";
          out["node_id"] = to_hex(m.node_id);
          out["sig"] = to_hex(m.sig);
        } else if constexpr (std::is_same_v<T, provider::Answer>) {
          out["t"] = "answer";
          out["to"] = to_hex(m.to);
          out["call"] = to_hex(m.call);
          out["sdp"] = m.sdp;
          out["sig"] = to_hex(m.sig);
        } else if constexpr (std::is_same_v<T, provider::Candidate>) {
          out["t"] = "candidate";
          out["to"] = to_hex(m.to);
          out["call"] = to_hex(m.call);
          // A null candidate is sent, not left out: it tells the server that the provider has no
          // more candidates.
          out["candidate"] = m.candidate ? candidate_json(*m.candidate) : ordered_json(nullptr);
        } else {
          // This branch takes whatever alternative is left, at present only provider::Error. A new
          // kind of message needs its own branch before it.
          out["t"] = "error";
          out["to"] = to_hex(m.to);
          out["call"] = to_hex(m.call);
          out["code"] = wire_name(m.code);
          out["message"] = m.message;
        }
      },
      message);
  return out;
}

// A text in double quotes with JSON's escapes.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

constexpr std::array kErrorCodeDiagnostics = {std::string_view("NotFound"), std::string_view("BadRequest"),
                                              std::string_view("Timeout"), std::string_view("Internal")};

}  // namespace

std::string to_json_text(const ProviderToServer& message) {
  try {
    // With its default settings dump throws on text that is not UTF-8, and the handler turns that
    // into a NodeError. `quoted` asks for replacement characters instead, so a diagnostic can
    // still be made from such text.
    return message_json(message).dump();
  } catch (const nlohmann::json::exception& failure) {
    throw NodeError::network(failure.what());
  }
}

std::string diagnostic_text(const ServerToProvider& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, server::Challenge>) {
          // The identifier overload from the header is chosen here, which puts the tag's name
          // around the hexadecimal digits.
          return "Challenge { nonce: " + diagnostic_text(m.nonce) + " }";
        } else if constexpr (std::is_same_v<T, server::Ready>) {
          return "Ready";
        } else if constexpr (std::is_same_v<T, server::Offer>) {
          return "Offer { from: " + diagnostic_text(m.from) + ", call: " + diagnostic_text(m.call) +
                 ", sdp: " + quoted(m.sdp) + " }";
        } else if constexpr (std::is_same_v<T, server::Candidate>) {
          // The candidate is JSON text already, so it goes in as it is; quoting it would escape
          // every quotation mark inside.
          return "Candidate { from: " + diagnostic_text(m.from) + ", call: " + diagnostic_text(m.call) +
                 ", candidate: " + (m.candidate ? "Some(" + *m.candidate + ")" : std::string("None")) + " }";
        } else {
          return "Error { call: " + (m.call ? "Some(" + diagnostic_text(*m.call) + ")" : std::string("None")) +
                 ", code: " + std::string(kErrorCodeDiagnostics[static_cast<std::size_t>(m.code)]) +
                 ", message: " + quoted(m.message) + " }";
        }
      },
      message);
}

}  // namespace vortan::net::webrtc
