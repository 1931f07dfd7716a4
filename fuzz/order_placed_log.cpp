// A placement receipt's logs as the orders chain port searches them for OrderPlaced: the input is
// cut into logs (a byte of flags and topic count, the topics, a length byte and the data). The
// search must stay inside each log, skip what does not decode, and take an id only from a log of
// the market with the event's own topic 0.
#include <algorithm>
#include <vector>

#include "features/orders/adapters/chain.hpp"
#include "support.hpp"

using namespace vortan;
using namespace vortan::chain;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::AllocationBound bound(size, 16);
  Address market{};
  market.bytes.fill(0x4d);
  Receipt receipt;
  std::size_t at = 0;
  while (at < size && receipt.logs.size() < 64) {
    const std::uint8_t head = data[at++];
    Log log;
    if (head & 0x80) log.address = market;
    const std::size_t topics = head & 0x07;
    for (std::size_t i = 0; i < topics && at + 32 <= size; ++i, at += 32) {
      Hash topic{};
      std::copy(data + at, data + at + 32, topic.begin());
      log.topics.push_back(topic);
    }
    if (at >= size) {
      receipt.logs.push_back(std::move(log));
      break;
    }
    const std::size_t declared = std::size_t{data[at]} * 8;
    ++at;
    const std::size_t length = std::min(declared, size - at);
    log.data.assign(data + at, data + at + length);
    at += length;
    receipt.logs.push_back(std::move(log));
  }
  const auto found = features::orders::placed_order_id(receipt, market);
  if (found) {
    const bool from_market = std::any_of(receipt.logs.begin(), receipt.logs.end(), [&](const Log& log) {
      return log.address == market && log.topics.size() == 3;
    });
    fuzz::check(from_market, "an order id from a log that is not the market's OrderPlaced");
  }
  return 0;
}
