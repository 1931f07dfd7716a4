// What a chain endpoint answers: the input as the reply to one request (its result then read as
// a receipt, a log list, a block header and a quantity, as the client reads them) and as the
// reply to a batch of eight requests.
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "chain/rpc.hpp"
#include "chain/rpc_values.hpp"
#include "support.hpp"

using namespace vortan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::AllocationBound bound(size, 64);
  try {
    const auto result = chain::read_reply(text, "eth_getTransactionReceipt", "http://127.0.0.1:8545");
    try {
      (void)chain::rpc_values::read_receipt(result);
    } catch (const NodeError&) {
    }
    try {
      if (result.is_array()) {
        for (const auto& log : result) (void)chain::rpc_values::read_log(log);
      }
    } catch (const NodeError&) {
    }
    try {
      (void)chain::rpc_values::read_block_head(result);
    } catch (const NodeError&) {
    }
    try {
      (void)chain::rpc_values::read_u256(result, "the balance");
    } catch (const NodeError&) {
    }
  } catch (const NodeError&) {
  }
  const auto answers = chain::read_batch_reply(text, 100, 8);
  fuzz::check(answers.results.size() == 8, "a batch reply gives another number of answers than was asked");
  return 0;
}
