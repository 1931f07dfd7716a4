// The header line of a vortan/1 request and of a response, read the way a peer's stream is read;
// a message that reads is written out and reads back the same, and a read permit it carries is
// checked as a provider checks it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "features/public_read/service.hpp"
#include "net/stream.hpp"
#include "net/wire.hpp"
#include "json_bound.hpp"
#include "support.hpp"

using namespace vortan;

namespace {

// The input as a peer's stream, handed out in pieces of at most 7 bytes so that a line crosses
// many reads.
class BytesReader final : public net::ByteReader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t count = std::min({buffer.size(), bytes_.size(), std::size_t{7}});
    if (count > 0) std::memcpy(buffer.data(), bytes_.data(), count);
    bytes_ = bytes_.subspan(count);
    co_return count;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

template <class Message>
std::optional<Message> read_line(std::span<const std::uint8_t> bytes) {
  net::BufferedReader reader(std::make_unique<BytesReader>(bytes));
  try {
    return runtime::block_on(net::wire::read_json_line<Message>(reader));
  } catch (const NodeError&) {
    return std::nullopt;
  }
}

template <class Message>
void round_trip(std::span<const std::uint8_t> bytes) {
  std::optional<Message> message;
  {
    fuzz::AllocationBound bound(bytes.size(), fuzz::kJsonReaderMultiple);
    message = read_line<Message>(bytes);
  }
  if (!message) return;
  std::string text;
  try {
    text = net::wire::to_json_text(*message) + "\n";
  } catch (const NodeError&) {
    return;  // a text field that is not UTF-8 cannot be written; the writer says so
  }
  const auto again = read_line<Message>(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  fuzz::check(again == message, "a header written out reads back as another");
}

// A permit signed by anyone must fail or pass the check without harm; the time is fixed so that
// the seeds' expiries stay inside the window.
void check_permit(const std::optional<net::wire::ReadAuth>& auth) {
  if (!auth) return;
  try {
    features::public_read::verify_read_permit(*auth, auth->owner, 1767225600);
  } catch (const NodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  round_trip<net::wire::Request>(bytes);
  round_trip<net::wire::Response>(bytes);
  if (const auto request = read_line<net::wire::Request>(bytes)) {
    if (const auto* get = std::get_if<net::wire::Get>(&*request)) check_permit(get->auth);
    if (const auto* segment = std::get_if<net::wire::Segment>(&*request)) check_permit(segment->auth);
  }
  return 0;
}
