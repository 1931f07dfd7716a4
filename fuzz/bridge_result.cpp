// What a bridge page posts back to the control port; a result that reads is written again and
// reads back the same.
#include <optional>

#include "base/json/reader.hpp"
#include "features/metamask_bridge/types.hpp"
#include "json_bound.hpp"
#include "support.hpp"

using namespace vortan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<features::metamask_bridge::BridgeResult> result;
  {
    fuzz::AllocationBound bound(size, fuzz::kJsonReaderMultiple);
    try {
      result = features::metamask_bridge::parse_result(fuzz::as_text(data, size));
    } catch (const json::Error&) {
      return 0;
    }
  }
  const auto again = features::metamask_bridge::parse_result(features::metamask_bridge::result_json(*result));
  fuzz::check(again == *result, "a posted bridge result reads back as another");
  return 0;
}
