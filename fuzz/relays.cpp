// The deployment's relay list; one that reads is stored and reads back the same.
#include <optional>

#include "base/error.hpp"
#include "net/relays.hpp"
#include "json_bound.hpp"
#include "support.hpp"

using namespace vortan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<net::Relays> list;
  {
    fuzz::AllocationBound bound(size, fuzz::kJsonReaderMultiple);
    try {
      list = net::relays::parse_relays(fuzz::as_text(data, size));
    } catch (const NodeError&) {
      return 0;
    }
  }
  fuzz::check(net::relays::parse_relays(net::relays::stored_text(*list)) == *list, "a stored relay list reads back as another");
  return 0;
}
