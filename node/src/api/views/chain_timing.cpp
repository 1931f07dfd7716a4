/*
 * Loads the contract's genesis, period length and window length through a once-cell. chain_timing
 * hands the cell a loader that reads the three values from the chain one after another and saves
 * them as one settings text; when a read fails, the loader parses the text saved earlier instead.
 * Writer and parser must agree on the order of the numbers, since the text carries no names.
 */
#include "api/views/chain_timing.hpp"

#include <vector>

#include "base/error.hpp"
#include "base/units.hpp"
#include "chain/calls.hpp"
#include "chain/client.hpp"
#include "store/db/settings.hpp"

namespace vortan::api::views {

namespace {

NodeError as_chain_error(const NodeError& error) {
  if (error.kind() == NodeError::Kind::Chain) return error;
  return NodeError::chain(error.text());
}

runtime::Task<ChainTiming> load_timing(const chain::ChainClient& chain, const db::Pool& pool) {
  ChainTiming read;
  // A co_await is not allowed inside a catch handler, so the failure is kept here and the settings
  // are read after the try block.
  std::optional<NodeError> chain_error;
  try {
    read.genesis = co_await chain.read(chain::calls::genesis());
    read.period_len = co_await chain.read(chain::calls::period_len());
    read.window_len = co_await chain.read(chain::calls::window_len());
  } catch (const NodeError& error) {
    chain_error = as_chain_error(error);
  }
  if (!chain_error) {
    std::string key(kTimingSetting);
    std::string text = timing_setting_text(read);
    // The write stands outside the try block, so a database failure here reaches the caller and
    // does not lead to the stored copy.
    co_await db::kv_set(pool, std::move(key), std::move(text));
    co_return read;
  }
  std::string key(kTimingSetting);
  const auto stored = co_await db::kv_get(pool, std::move(key));
  if (!stored) throw *chain_error;
  const auto kept = parse_timing_setting(*stored);
  if (!kept) throw *chain_error;
  co_return *kept;
}

}  // namespace

std::string timing_setting_text(const ChainTiming& timing) {
  return std::to_string(timing.genesis) + "," + std::to_string(timing.period_len) + "," +
         std::to_string(timing.window_len);
}

std::optional<ChainTiming> parse_timing_setting(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  while (true) {
    const auto comma = text.find(',');
    // Without a further comma, find gives npos and substr takes the whole rest, so the last piece
    // is parsed before the loop ends.
    const auto number = units::parse_u64(text.substr(0, comma));
    // More than three numbers already decides the answer; a long text is not read further.
    if (number && numbers.size() == 3) return std::nullopt;
    if (number) numbers.push_back(*number);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // "5,x,6,7" keeps 5, 6 and 7 and passes; "5,6" does not.
  if (numbers.size() != 3) return std::nullopt;
  return ChainTiming{numbers[0], numbers[1], numbers[2]};
}

runtime::Task<ChainTiming> chain_timing(TimingCell& cell, const chain::ChainClient& chain, const db::Pool& pool) {
  co_return co_await cell.get_or_init([&chain, &pool] { return load_timing(chain, pool); });
}

}  // namespace vortan::api::views
