/*
 * Plays the requesting side of put, get and ping exchanges over QUIC. A put or get opens a stream
 * on a connection of its own, writes one JSON request line, finishes the sending side, reads the
 * JSON response line and closes the connection. The ping exchange runs two streams over one
 * connection instead. The remaining helpers supply loopback addresses, repeatable test bytes and a
 * polling wait.
 */
#include "support/peer_exchanges.hpp"

#include <optional>
#include <random>
#include <thread>

#include "net/wire.hpp"
#include "support/streams.hpp"

namespace vortan::testing {

using net::BufferedReader;
using net::EndpointAddr;
using net::SocketAddr;
using net::quic::PeerNet;
using runtime::Task;
namespace wire = net::wire;

EndpointAddr loopback_addr(const PeerNet& net) {
  EndpointAddr addr;
  addr.id = net.id();
  auto local = SocketAddr::parse("127.0.0.1:0");
  // The port 0 parsed above is a placeholder, replaced by the port of the endpoint's first UDP
  // address; an endpoint without one breaks the precondition of front().
  local->port = net.endpoint().udp_addresses().front().port;
  addr.addrs.insert(*local);
  return addr;
}

SocketAddr loopback(std::uint16_t port) { return SocketAddr::parse("127.0.0.1:" + std::to_string(port)).value(); }

// Each 64-bit word yields eight bytes, lowest first, and the last word is cut short: size 10 takes
// 8 bytes from the first and 2 from the second. The standard fixes this generator's sequence and
// the shifts do not depend on byte order, so a seed gives the same bytes on any machine.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = generator();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  return bytes;
}

namespace {

// A stream as an owner's sends and fetches open theirs (`bulk`), or as other exchanges do.
Task<net::quic::StreamTriple> open_for(std::shared_ptr<PeerNet> net, EndpointAddr addr, bool bulk) {
  if (bulk) co_return co_await net::quic::open_bulk_stream(std::move(net), std::move(addr));
  co_return co_await net::quic::open_stream(std::move(net), std::move(addr));
}

}  // namespace

Task<wire::Response> put_shard(std::shared_ptr<PeerNet> net, EndpointAddr addr, std::uint64_t order,
                               std::uint32_t slot, const std::vector<std::uint8_t>& bytes, bool bulk) {
  auto triple = co_await open_for(std::move(net), std::move(addr), bulk);
  // The request line announces the exact byte count, and the raw bytes follow it on the same
  // stream.
  co_await wire::write_json_line(*triple.send, wire::Request(wire::Put{order, slot, bytes.size()}));
  co_await triple.send->write_all(bytes);
  co_await triple.send->finish();
  BufferedReader reader(std::move(triple.receive));
  auto response = co_await wire::read_json_line<wire::Response>(reader);
  // Closed only once the response is in, because closing a QUIC connection abandons stream data
  // still under way.
  triple.connection.close(0, "done");
  co_return response;
}

Task<GotShard> get_shard(std::shared_ptr<PeerNet> net, EndpointAddr addr, std::uint64_t order, std::uint32_t slot,
                         std::optional<wire::ReadAuth> auth, bool bulk) {
  // A local, not a temporary of the co_await's expression: GCC 12 destroys those twice.
  const wire::Request request(wire::Get{order, slot, 0, std::move(auth)});
  auto triple = co_await open_for(std::move(net), std::move(addr), bulk);
  co_await wire::write_json_line(*triple.send, request);
  co_await triple.send->finish();
  BufferedReader reader(std::move(triple.receive));
  GotShard got;
  got.response = co_await wire::read_json_line<wire::Response>(reader);
  std::vector<std::uint8_t> buffer(1 << 16);
  while (true) {
    // The same reader must go on after the response line, since it may already have buffered shard
    // bytes that arrived with it. A count of 0 marks the end of the stream.
    const std::size_t count = co_await reader.read_some(buffer);
    if (count == 0) break;
    got.bytes.insert(got.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  }
  triple.connection.close(0, "done");
  co_return got;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// limit. The wait blocks the calling thread, so the condition must not depend on work that needs
// this thread.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Task<std::pair<std::string, std::string>> two_pings(std::shared_ptr<PeerNet> net, EndpointAddr addr) {
  auto first = co_await net::quic::open_stream(std::move(net), std::move(addr));
  auto second = co_await first.connection.open_bidi_stream();
  const std::string ping = "{\"op\":\"ping\"}\n";
  co_await send_text(*first.send, ping, true);
  co_await send_text(*second.send, ping, true);
  std::pair<std::string, std::string> answers;
  // Both pings are out before either answer is read, and the second stream is drained first, so
  // its answer has to arrive while the first is still unread.
  answers.second = co_await read_to_end(*second.receive);
  answers.first = co_await read_to_end(*first.receive);
  first.connection.close(0, "done");
  co_return answers;
}

}  // namespace vortan::testing
