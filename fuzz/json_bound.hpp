// The allocation bound of the targets that read through the strict JSON reader.
#pragma once

#include <cstddef>

#include "base/json/reader.hpp"

namespace vortan::fuzz {

// The reader records every token before the typed read begins, one event per token, and a token
// can be a single byte of input ("["): while the list of events grows it holds up to three events
// per byte.
inline constexpr std::size_t kJsonReaderMultiple = 3 * sizeof(json::Event);

}  // namespace vortan::fuzz
