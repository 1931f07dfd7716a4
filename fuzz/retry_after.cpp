// An endpoint's Retry-After header as the pacer reads it; a delay it gives is whole seconds that
// the header wrote as digits, never more than nine of them.
#include "chain/pacer.hpp"
#include "support.hpp"

using namespace vortan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto delay = chain::retry_after_delay(text);
  if (delay) {
    fuzz::check(delay->count() >= 0 && delay->count() <= 999'999'999'000, "a delay beyond nine digits of seconds");
    fuzz::check(delay->count() % 1000 == 0, "a delay of part of a second");
  }
  return 0;
}
