// What every fuzz target shares: a check that stops the run with a message, and a watch on the
// memory a parser allocates while it reads one input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vortan::fuzz {

// Aborts with `what` when `condition` is false, so that the fuzzer keeps the input.
void check(bool condition, std::string_view what);

// Counts the bytes allocated with operator new between its construction and destruction, and
// aborts when the highest number of them alive at once passes `multiple` times the input's size
// plus `slack`. One at a time, on the thread that runs the target.
class AllocationBound {
 public:
  AllocationBound(std::size_t input_size, std::size_t multiple, std::size_t slack = 64 << 10);
  ~AllocationBound();
  AllocationBound(const AllocationBound&) = delete;
  AllocationBound& operator=(const AllocationBound&) = delete;

 private:
  std::size_t limit_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vortan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
