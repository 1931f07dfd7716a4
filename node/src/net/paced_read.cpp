/*
 * Runs two tasks against each other: one reads into the buffer, the other sleeps, reports the new
 * bytes to the pace and ends only with a reason to cut. They share an atomic byte count, which
 * keeps the progress even when the reading task loses the race and its return value is gone.
 */
#include "net/paced_read.hpp"

#include <algorithm>
#include <atomic>

#include "base/runtime/race.hpp"

namespace vortan::net {
namespace {

using runtime::Task;

Task<std::size_t> fill(ByteReader& stream, std::span<std::uint8_t> buffer, std::atomic<std::size_t>& filled) {
  while (filled.load() < buffer.size()) {
    const std::size_t got = co_await stream.read_some(buffer.subspan(filled.load()));
    if (got == 0) break;
    filled.fetch_add(got);
  }
  co_return filled.load();
}

PaceCut cut_of(TransferPace::Verdict verdict) {
  switch (verdict) {
    case TransferPace::Verdict::Stalled: return PaceCut::Stalled;
    case TransferPace::Verdict::TooSlow: return PaceCut::TooSlow;
    case TransferPace::Verdict::PastDeadline: return PaceCut::PastDeadline;
    case TransferPace::Verdict::Keeping: break;
  }
  return PaceCut::None;
}

// Ends only to cut the fill. `counted` keeps the bytes it has told the pace of.
Task<PaceCut> watch(TransferPace& pace, const std::atomic<std::size_t>& filled, std::size_t& counted,
                    runtime::Duration idle) {
  const runtime::Clock& clock = pace.clock();
  // The time the watch last noticed new bytes, not their arrival. With `idle` 4 s and a 10 s
  // window, a byte at 1 s is noticed at 4 s and the cut comes at 8 s.
  auto last_byte = clock.monotonic();
  for (;;) {
    if (const PaceCut cut = cut_of(pace.judge()); cut != PaceCut::None) co_return cut;
    const auto quiet = std::chrono::duration_cast<runtime::Duration>(clock.monotonic() - last_byte);
    if (quiet >= idle) co_return PaceCut::Idle;
    co_await clock.sleep(std::min(pace.next_wait(), idle - quiet));
    // Counted after the sleep and before the next judge(), so a window is judged with the bytes
    // that came during it.
    const std::size_t seen = filled.load();
    if (seen != counted) {
      pace.moved(seen - counted);
      counted = seen;
      last_byte = clock.monotonic();
    }
  }
}

}  // namespace

Task<PacedFill> fill_paced(ByteReader& stream, std::span<std::uint8_t> buffer, TransferPace& pace,
                           runtime::Duration idle) {
  std::atomic<std::size_t> filled{0};
  std::size_t counted = 0;
  auto outcome = co_await runtime::race(fill(stream, buffer, filled), watch(pace, filled, counted, idle));
  PacedFill result;
  result.filled = filled.load();
  // Adds what arrived since the watch last counted: with 5000 filled and 4096 counted, 904 more.
  pace.moved(result.filled - counted);
  if (outcome.index() == 1) result.cut = std::get<1>(outcome);
  co_return result;
}

}  // namespace vortan::net
