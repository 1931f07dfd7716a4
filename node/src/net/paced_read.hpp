// Reading a transfer that must keep its pace, without losing a byte to the watch on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "net/pace.hpp"
#include "net/stream.hpp"

namespace vortan::net {

// Why a paced fill was cut before its buffer was full or the stream ended.
enum class PaceCut { None, Stalled, TooSlow, PastDeadline, Idle };

struct PacedFill {
  std::size_t filled = 0;  // the bytes in the buffer, cut or not
  PaceCut cut = PaceCut::None;
};

// Fills `buffer` from `stream` until it is full or the stream ends, while a watch beside the reads
// counts their bytes into `pace` and judges it at the end of every window: the first failed
// judgement, or `idle` without a byte, cuts the fill. The reads are never raced one by one against
// a timer: a read given up in the instant it took its bytes would drop them, and the transfer would
// come up short with nobody at fault. Every byte read is counted in `pace` when this returns.
// Throws what the stream throws.
runtime::Task<PacedFill> fill_paced(ByteReader& stream, std::span<std::uint8_t> buffer, TransferPace& pace,
                                    runtime::Duration idle);

}  // namespace vortan::net
