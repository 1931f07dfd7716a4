// Return data of the contracts' reads: the first byte picks the read, the rest is its data. The
// decoder must stay inside the data whatever its offsets and lengths say.
#include <vector>

#include "base/error.hpp"
#include "chain/calls.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::chain;

namespace {

template <class R>
void decode(const Read<R>& read, ByteView data) {
  try {
    (void)decode_result(read, data);
  } catch (const NodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  const Address someone{};
  fuzz::AllocationBound bound(size, 8);
  switch (data[0] % 14) {
    case 0: decode(calls::genesis(), rest); break;
    case 1: decode(calls::step_timing(1), rest); break;
    case 2: decode(calls::get_order(1), rest); break;
    case 3: decode(calls::get_slot(1, 0), rest); break;
    case 4: decode(calls::get_offer(someone), rest); break;
    case 5: decode(calls::public_key(1), rest); break;
    case 6: decode(calls::period_seed(1), rest); break;
    case 7: decode(calls::reward_pool(1, 1), rest); break;
    case 8: decode(calls::dataset_slots(someone, someone, 1, 1), rest); break;
    case 9: decode(calls::proven(someone, someone, 1, 1), rest); break;
    case 10: decode(calls::get_challenge(1), rest); break;
    case 11: decode(calls::open_retrieval_id(1, 0, 0, 1), rest); break;
    case 12: decode(calls::balance_of(someone), rest); break;
    default: decode(calls::allowance(someone, someone), rest); break;
  }
  return 0;
}
