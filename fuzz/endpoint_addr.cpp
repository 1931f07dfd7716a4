// A published node address; one that reads is written in the full form and reads back the same.
#include <optional>

#include "base/error.hpp"
#include "net/endpoint_addr.hpp"
#include "json_bound.hpp"
#include "support.hpp"

using namespace vortan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<net::EndpointAddr> addr;
  {
    fuzz::AllocationBound bound(size, fuzz::kJsonReaderMultiple);
    try {
      addr = net::parse_endpoint_addr(fuzz::as_text(data, size));
    } catch (const NodeError&) {
      return 0;
    }
  }
  const auto written = net::endpoint_addr_json(*addr);
  fuzz::check(net::parse_endpoint_addr(written) == *addr, "an address written out reads back as another");
  if (const auto relays = net::relay_addr_json(*addr)) {
    const auto relay_only = net::parse_endpoint_addr(*relays);
    fuzz::check(relay_only.id == addr->id, "the relay-only form names another id");
  }
  return 0;
}
