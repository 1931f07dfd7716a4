// A message from the signalling server, read as the session reads every text message; a message
// that reads can be shown, and a candidate it carries reads back as the same value and, when it is
// an ICE candidate record, is written out the way the provider writes its own.
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/json/reader.hpp"
#include "net/webrtc/messages.hpp"
#include "json_bound.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::net::webrtc;

namespace {

std::optional<ServerToProvider> read_message(std::string_view text) {
  try {
    return read_server_message(text);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

void check_candidate(const server::Candidate& message) {
  if (!message.candidate) return;
  const std::string again = R"({"t":"candidate","from":")" + to_hex(message.from) + R"(","call":")" +
                            to_hex(message.call) + R"(","candidate":)" + *message.candidate + "}";
  const auto reread = read_message(again);
  fuzz::check(reread && *reread == ServerToProvider(message), "a held candidate reads back as another");
  IceCandidate record;
  try {
    record = read_ice_candidate(*message.candidate);
  } catch (const json::Error&) {
    return;
  }
  try {
    to_json_text(provider::Candidate{message.from, message.call, record});
  } catch (const NodeError&) {
    // a text that is not UTF-8 cannot be written; the writer says so
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<ServerToProvider> message;
  {
    fuzz::AllocationBound bound(size, fuzz::kJsonReaderMultiple);
    message = read_message(fuzz::as_text(data, size));
  }
  if (!message) return 0;
  fuzz::check(!diagnostic_text(*message).empty(), "a message without a diagnostic text");
  if (const auto* candidate = std::get_if<server::Candidate>(&*message)) check_candidate(*candidate);
  return 0;
}
