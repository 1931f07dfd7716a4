/*
 * Checks the JSON text of the signalling messages in both directions. Texts from the server go
 * through read_server_message, which gives a typed message or throws json::Error. Messages to the
 * server go through to_json_text, whose result is compared character by character, so member order
 * and blanks matter. Identifiers are tested first because both directions build on them: hex text
 * of a fixed length that is carried as bytes. The shared constants are well formed, and the tests
 * shorten or lengthen them to get refused ones.
 */
#include "net/webrtc/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/reader.hpp"

namespace vortan::net::webrtc {
namespace {

// 32 hex characters, or 16 bytes. kCall holds the same digits in reverse, so a mix-up of the two
// identifiers shows in a comparison.
const std::string kFrom = "00112233445566778899aabbccddeeff";
const std::string kCall = "ffeeddccbbaa99887766554433221100";
// 62 + 2 = 64 characters, the length of a nonce of 32 bytes.
const std::string kNonce = std::string(62, '0') + "ab";

SessionId session_id(const std::string& text) { return parse_id<SessionId>(text); }
CallId call_id(const std::string& text) { return parse_id<CallId>(text); }

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(SignalIdentifiers, ParseOnlyLowerCaseHexOfTheExactLength) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t bytes;
    bool ok;
  };
  // The upper-case, prefix and blank cases are 32 characters long, so they fail on their
  // characters alone; the last three fail on their length alone.
  const std::vector<Case> cases = {
      {"session id", kFrom, 16, true},
      {"nonce", kNonce, 32, true},
      {"upper case", "00112233445566778899AABBCCDDEEFF", 16, false},
      {"0x prefix", "0x112233445566778899aabbccddeeff", 16, false},
      {"blank inside", "00112233445566778899aabbccddee f", 16, false},
      {"empty", "", 16, false},
      {"one short", kNonce.substr(1), 32, false},
      {"one long", kNonce + "0", 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      // Writing the bytes back as hex must give the input, which shows that no digit was lost or
      // moved.
      EXPECT_EQ(to_hex(parse_hex_id(c.text, c.bytes)), c.text);
      continue;
    }
    try {
      parse_hex_id(c.text, c.bytes);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the loop go
      // on with the next case.
      ADD_FAILURE() << "accepted";
    } catch (const HexIdError& error) {
      // The error counts characters and not bytes: 32 for an identifier of 16 bytes, 64 for a
      // nonce of 32.
      EXPECT_EQ(error.expected_characters(), 2 * c.bytes);
      EXPECT_EQ(std::string(error.what()), "expected " + std::to_string(2 * c.bytes) + " lowercase hex characters");
    }
  }
  EXPECT_EQ(diagnostic_text(call_id(kFrom)), "CallId(" + kFrom + ")");
}

TEST(ServerMessages, ReadTheFiveKindsByTheirRules) {
  struct Case {
    const char* name;
    std::string text;
    ServerToProvider expected;
  };
  // Reading does not depend on member order. An absent candidate and a null one give the same
  // result. Another candidate value is kept as compact JSON text, so the blank before sdpMid is
  // gone from the expected text, and its type is not checked, so 7 is accepted. In an error only
  // the code is required: a missing message becomes empty text, and a missing or null call becomes
  // std::nullopt.
  const std::vector<Case> cases = {
      {"challenge", R"({"t":"challenge","nonce":")" + kNonce + R"("})", server::Challenge{parse_id<Nonce>(kNonce)}},
      {"ready with another member", R"({"t":"ready","session":{"x":[1]}})", server::Ready{}},
      {"tag last", R"({"from":")" + kFrom + R"(","call":")" + kCall + R"(","sdp":"v=0\r\n","t":"offer"})",
       server::Offer{session_id(kFrom), call_id(kCall), "v=0\r\n"}},
      {"unknown members ignored", R"({"t":"offer","x":1,"from":")" + kFrom + R"(","call":")" + kCall + R"(","sdp":""})",
       server::Offer{session_id(kFrom), call_id(kCall), ""}},
      {"candidate absent", R"({"t":"candidate","from":")" + kFrom + R"(","call":")" + kCall + R"("})",
       server::Candidate{session_id(kFrom), call_id(kCall), std::nullopt}},
      {"candidate null", R"({"t":"candidate","from":")" + kFrom + R"(","call":")" + kCall + R"(","candidate":null})",
       server::Candidate{session_id(kFrom), call_id(kCall), std::nullopt}},
      {"candidate held as given",
       R"({"t":"candidate","from":")" + kFrom + R"(","call":")" + kCall +
           R"(","candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host", "sdpMid":"0","x":[true,null,-1,2.5]}})",
       server::Candidate{session_id(kFrom), call_id(kCall),
                         R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","x":[true,null,-1,2.5]})"}},
      {"candidate of another type", R"({"t":"candidate","from":")" + kFrom + R"(","call":")" + kCall + R"(","candidate":7})",
       server::Candidate{session_id(kFrom), call_id(kCall), "7"}},
      {"error with code alone", R"({"t":"error","code":"timeout"})",
       server::Error{std::nullopt, SignalErrorCode::Timeout, ""}},
      {"error with null call", R"({"t":"error","call":null,"code":"timeout"})",
       server::Error{std::nullopt, SignalErrorCode::Timeout, ""}},
      {"error with call", R"({"t":"error","call":")" + kCall + R"(","code":"not_found","message":"gone"})",
       server::Error{call_id(kCall), SignalErrorCode::NotFound, "gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_server_message(c.text), c.expected);
  }
}

TEST(ServerMessages, RefuseWhatBreaksARule) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_part;
  };
  // Ends without a comma, so that a case can close the object at once or add members of its own.
  const std::string ids = R"("from":")" + kFrom + R"(","call":")" + kCall + R"(")";
  // 40 arrays inside each other: well-formed JSON that is refused only for its depth.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // A repeated tag is refused even though both values agree. A malformed identifier also arrives
  // as json::Error, with the wording of the hex rule, so whoever reads messages has one exception
  // type to catch.
  const std::vector<Case> cases = {
      {"upper-case from", R"({"t":"offer","from":"00112233445566778899AABBCCDDEEFF","call":")" + kCall + R"(","sdp":""})",
       "expected 32 lowercase hex characters"},
      {"nonce of 63", R"({"t":"challenge","nonce":")" + kNonce.substr(1) + R"("})", "expected 64 lowercase hex characters"},
      {"nonce of 65", R"({"t":"challenge","nonce":")" + kNonce + R"(0"})", "expected 64 lowercase hex characters"},
      {"unknown code", R"({"t":"error","code":"teapot"})", "unknown variant `teapot`"},
      {"unknown kind", R"({"t":"hello"})", "unknown variant `hello`"},
      {"no tag", R"({"code":"timeout"})", "missing field `t`"},
      {"two tags", R"({"t":"ready","t":"ready"})", "duplicate field `t`"},
      {"tag not a string", R"({"t":1})", "invalid type"},
      {"member twice", R"({"t":"offer",)" + ids + R"(,"sdp":"a","sdp":"b"})", "duplicate field `sdp`"},
      {"missing sdp", R"({"t":"offer",)" + ids + "}", "missing field `sdp`"},
      {"missing code", R"({"t":"error","message":"x"})", "missing field `code`"},
      {"sdp not a string", R"({"t":"offer",)" + ids + R"(,"sdp":5})", "invalid type"},
      {"not an object", R"(["ready"])", "invalid type"},
      {"trailing text", R"({"t":"ready"} x)", ""},
      {"not JSON", "ready", ""},
      {"candidate too deep", R"({"t":"candidate",)" + ids + R"(,"candidate":)" + deep + "}", "nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_server_message(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const json::Error& error) {
      // Looks for a part of the message, so the reader may put more text around it. An empty part
      // is found in whatever text, which leaves only the exception type to be checked.
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
}

TEST(ProviderMessages, WriteCompactWithMembersInOrder) {
  // The values stand for candidate, sdpMid, sdpMLineIndex, usernameFragment and url, in this
  // order.
  IceCandidate bare{"candidate:1 1 udp 2 10.0.0.1 9 typ host", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  IceCandidate full{"c", "0", 0, "uf", "stun:example.org"};
  provider::Hello hello;
  // One repeated byte keeps the expected hex simple: 32 bytes of 0xab give 64 characters, and a
  // signature of 64 bytes gives 128.
  hello.node_id.fill(0xab);
  hello.sig.fill(0x01);
  provider::Answer answer{session_id(kFrom), call_id(kCall), "v=0\r\n\"q\"", {}};
  answer.sig.fill(0xff);
  struct Case {
    const char* name;
    ProviderToServer message;
    std::string expected;
  };
  // A message without a candidate still writes the member, as null, to tell the end of candidates.
  // Inside a candidate, sdpMid, sdpMLineIndex and usernameFragment are written as null when
  // absent, but url is left out. An index of 0 is a value and is written as 0.
  const std::vector<Case> cases = {
      {"hello", hello, R"({"t":"hello","node_id":")" + repeat("ab", 32) + R"(","sig":")" + repeat("01", 64) + R"("})"},
      {"answer", answer,
       R"({"t":"answer","to":")" + kFrom + R"(","call":")" + kCall + R"(","sdp":"v=0\r\n\"q\"","sig":")" +
           std::string(128, 'f') + R"("})"},
      {"end of candidates", provider::Candidate{session_id(kFrom), call_id(kCall), std::nullopt},
       R"({"t":"candidate","to":")" + kFrom + R"(","call":")" + kCall + R"(","candidate":null})"},
      {"candidate without url", provider::Candidate{session_id(kFrom), call_id(kCall), bare},
       R"({"t":"candidate","to":")" + kFrom + R"(","call":")" + kCall +
           R"(","candidate":{"candidate":"candidate:1 1 udp 2 10.0.0.1 9 typ host","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}})"},
      {"candidate with every member", provider::Candidate{session_id(kFrom), call_id(kCall), full},
       R"({"t":"candidate","to":")" + kFrom + R"(","call":")" + kCall +
           R"(","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"uf","url":"stun:example.org"}})"},
      {"error", provider::Error{session_id(kFrom), call_id(kCall), SignalErrorCode::BadRequest, "WebRTC: no."},
       R"({"t":"error","to":")" + kFrom + R"(","call":")" + kCall + R"(","code":"bad_request","message":"WebRTC: no."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json_text(c.message), c.expected);
  }
  // A candidate record written by the provider reads back as the same record.
  EXPECT_EQ(read_ice_candidate(R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"uf","url":"stun:example.org"})"),
            full);
  // Reading is laxer than writing: sdpMid is null here and the other optional members are absent,
  // yet all of them become std::nullopt.
  EXPECT_EQ(read_ice_candidate(R"({"candidate":"candidate:1 1 udp 2 10.0.0.1 9 typ host","sdpMid":null})"), bare);
}

TEST(ProviderMessages, TextThatIsNotUtf8FailsToWrite) {
  // The byte 0xff occurs in no UTF-8 text, so the message cannot become a JSON string. Writing
  // then throws a NodeError of kind Network, not the json::Error that reading gives.
  const ProviderToServer message = provider::Error{session_id(kFrom), call_id(kCall), SignalErrorCode::Internal, "\xff"};
  try {
    to_json_text(message);
    ADD_FAILURE() << "written";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Network);
  }
}

TEST(ServerMessages, DiagnosticTextNamesTheVariantAndItsMembers) {
  struct Case {
    ServerToProvider message;
    std::string expected;
  };
  // Text members are quoted and escaped, so a line break shows as a backslash and n. A candidate
  // stands unquoted inside Some(...), as the JSON text it is held in, and absent values show as
  // None.
  const std::vector<Case> cases = {
      {server::Ready{}, "Ready"},
      {server::Challenge{parse_id<Nonce>(kNonce)}, "Challenge { nonce: Nonce(" + kNonce + ") }"},
      {server::Offer{session_id(kFrom), call_id(kCall), "v=0\n\"x\""},
       "Offer { from: SessionId(" + kFrom + "), call: CallId(" + kCall + R"(), sdp: "v=0\n\"x\"" })"},
      {server::Candidate{session_id(kFrom), call_id(kCall), std::nullopt},
       "Candidate { from: SessionId(" + kFrom + "), call: CallId(" + kCall + "), candidate: None }"},
      {server::Candidate{session_id(kFrom), call_id(kCall), R"({"a":1})"},
       "Candidate { from: SessionId(" + kFrom + "), call: CallId(" + kCall + R"(), candidate: Some({"a":1}) })"},
      {server::Error{std::nullopt, SignalErrorCode::Timeout, ""}, R"(Error { call: None, code: Timeout, message: "" })"},
      {server::Error{call_id(kCall), SignalErrorCode::BadRequest, "no"},
       "Error { call: Some(CallId(" + kCall + R"()), code: BadRequest, message: "no" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic_text(c.message), c.expected);
}

}  // namespace
}  // namespace vortan::net::webrtc
