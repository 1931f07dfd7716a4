// The signalling messages between a provider and the signalling server: what the server sends
// (`ServerToProvider`: challenge, ready, offers, the callers' ICE candidates, errors), what the
// provider sends (`ProviderToServer`: its signed hello, signed answers, its own candidates,
// errors), the identifiers they carry with their text forms, and the JSON form of an ICE candidate.
// Each message is one JSON object whose member "t" names its kind. Pure values; safe from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vortan::net::webrtc {

// A fixed-size identifier written as lower-case hexadecimal without a prefix; `Tag` keeps the
// kinds apart and names them in diagnostics.
template <std::size_t N, class Tag>
struct HexId {
  static constexpr std::size_t size = N;
  std::array<std::uint8_t, N> bytes{};

  friend auto operator<=>(const HexId&, const HexId&) = default;
};

struct SessionIdTag {
  static constexpr std::string_view name = "SessionId";
};
struct CallIdTag {
  static constexpr std::string_view name = "CallId";
};
struct NonceTag {
  static constexpr std::string_view name = "Nonce";
};

// One peer's session at the signalling server: the sender of an offer or candidate, the addressee
// of a reply.
using SessionId = HexId<16, SessionIdTag>;
// One call: an offer, its answer and the candidates that belong to it.
using CallId = HexId<16, CallIdTag>;
// The server's challenge, signed back in the hello.
using Nonce = HexId<32, NonceTag>;

// Why a text is not an identifier of `n` bytes: "expected {2n} lowercase hex characters".
class HexIdError : public std::exception {
 public:
  explicit HexIdError(std::size_t expected_characters);
  std::size_t expected_characters() const noexcept { return expected_characters_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::size_t expected_characters_;
  std::string text_;
};

// Exactly 2n characters from "0" to "9" and "a" to "f", high nibble first. Throws HexIdError for
// anything else (upper case, a "0x" prefix, blanks, the empty text, another length).
std::vector<std::uint8_t> parse_hex_id(std::string_view text, std::size_t n);

template <class Id>
Id parse_id(std::string_view text) {
  const auto bytes = parse_hex_id(text, Id::size);
  Id id;
  for (std::size_t i = 0; i < Id::size; ++i) id.bytes[i] = bytes[i];
  return id;
}

// Lower-case hexadecimal, two characters a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
template <std::size_t N, class Tag>
std::string to_hex(const HexId<N, Tag>& id) {
  return to_hex(std::span<const std::uint8_t>(id.bytes));
}
// "CallId(00112233445566778899aabbccddeeff)".
template <std::size_t N, class Tag>
std::string diagnostic_text(const HexId<N, Tag>& id) {
  return std::string(Tag::name) + "(" + to_hex(id) + ")";
}

enum class SignalErrorCode { NotFound, BadRequest, Timeout, Internal };

// "not_found", "bad_request", "timeout", "internal".
std::string_view wire_name(SignalErrorCode code);

// An ICE candidate as the WebRTC standard's RTCIceCandidateInit, with the relay's `url` beside it.
struct IceCandidate {
  std::string candidate;  // the candidate line
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;

  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

// Reads a candidate record from its JSON text: `candidate` required, the others absent or null for
// none. Throws json::Error.
IceCandidate read_ice_candidate(std::string_view json_text);

namespace server {
struct Challenge {
  Nonce nonce;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Offer {
  SessionId from;
  CallId call;
  std::string sdp;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Candidate {
  SessionId from;
  CallId call;
  // The member's value as compact JSON text, unchanged but for white space; none when the member is
  // absent or null.
  std::optional<std::string> candidate;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
struct Error {
  std::optional<CallId> call;
  SignalErrorCode code = SignalErrorCode::Internal;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace server

using ServerToProvider = std::variant<server::Challenge, server::Ready, server::Offer, server::Candidate, server::Error>;

namespace provider {
struct Hello {
  std::array<std::uint8_t, 32> node_id{};
  std::array<std::uint8_t, 64> sig{};
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Answer {
  SessionId to;
  CallId call;
  std::string sdp;
  std::array<std::uint8_t, 64> sig{};
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Candidate {
  SessionId to;
  CallId call;
  std::optional<IceCandidate> candidate;  // none: the provider's end of candidates
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
struct Error {
  SessionId to;
  CallId call;
  SignalErrorCode code = SignalErrorCode::Internal;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace provider

using ProviderToServer = std::variant<provider::Hello, provider::Answer, provider::Candidate, provider::Error>;

// Reads one received message: exactly one JSON object, "t" anywhere among its members, once, naming
// one of the five kinds; members of other names ignored, none twice, the required ones present and
// of their type. The longest candidate value nests 32 arrays or objects. Throws json::Error with the
// reader's message.
ServerToProvider read_server_message(std::string_view text);

// Compact JSON: "t" first, then the members in their fixed order, every member present (an ICE
// record leaves out `url` when it has none and writes its other absent members as null). Throws
// NodeError (kind Network) with the writer's message for a text that is not UTF-8.
std::string to_json_text(const ProviderToServer& message);

// The message as errors show it: "Error { call: None, code: Timeout, message: \"\" }",
// "Challenge { nonce: Nonce(...) }", "Ready".
std::string diagnostic_text(const ServerToProvider& message);

}  // namespace vortan::net::webrtc
