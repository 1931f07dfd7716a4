/*
 * Replaces the global new and delete operators with one pair of functions over malloc and free,
 * which keep a running total of live bytes while an AllocationBound exists. The bound's
 * constructor clears the totals and starts the counting, allocations raise the total and its peak,
 * frees lower it, and the destructor compares the peak with the limit. The totals belong to the
 * program and not to the bound, so a second bound opened inside a first would wipe its figures.
 * Memory taken by calling malloc directly is not counted.
 */
#include "support.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace vortan::fuzz {

namespace {

// Constant-initialized, so an operator new that runs during static initialization already finds it
// false.
std::atomic<bool> counting{false};
std::size_t alive_bytes = 0;
std::size_t peak_bytes = 0;

void* allocate(std::size_t size, std::size_t alignment) {
  // aligned_alloc wants a whole number of alignments, and a zero-byte request must still give a
  // pointer of its own.
  const std::size_t bytes = std::max<std::size_t>(size, 1);
  // malloc already meets the ordinary alignment. Beyond that the size is rounded up: 100 bytes at
  // alignment 64 become 163 / 64 * 64 = 128.
  void* pointer = alignment > alignof(std::max_align_t)
                      ? std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment)
                      : std::malloc(bytes);
  if (pointer == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    // The usable size is counted, not the requested one, because release has only the pointer and
    // must subtract the same figure.
    alive_bytes += malloc_usable_size(pointer);
    if (alive_bytes > peak_bytes) peak_bytes = alive_bytes;
  }
  return pointer;
}

void release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    const std::size_t size = malloc_usable_size(pointer);
    // A block allocated before the bound began was never added. Freeing 100 such bytes with 40
    // alive gives 0 instead of wrapping round to a huge total.
    alive_bytes = size > alive_bytes ? 0 : alive_bytes - size;
  }
  std::free(pointer);
}

}  // namespace

void check(bool condition, std::string_view what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  // Abort does not unwind, so a check made inside a target's try block cannot be swallowed by its
  // catch.
  std::abort();
}

AllocationBound::AllocationBound(std::size_t input_size, std::size_t multiple, std::size_t slack)
    : limit_(input_size * multiple + slack) {
  alive_bytes = 0;
  peak_bytes = 0;
  counting.store(true, std::memory_order_relaxed);
}

// Runs on early returns too, so an input the parser refused is still held to the limit. A peak
// equal to the limit passes.
AllocationBound::~AllocationBound() {
  counting.store(false, std::memory_order_relaxed);
  if (peak_bytes > limit_) {
    std::fprintf(stderr, "fuzz check failed: %zu bytes alive at once, more than the bound of %zu\n", peak_bytes, limit_);
    std::abort();
  }
}

}  // namespace vortan::fuzz

// Every allocation of the program goes through these, so that AllocationBound sees them.
void* operator new(std::size_t size) { return vortan::fuzz::allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return vortan::fuzz::allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return vortan::fuzz::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return vortan::fuzz::allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* pointer) noexcept { vortan::fuzz::release(pointer); }
void operator delete[](void* pointer) noexcept { vortan::fuzz::release(pointer); }
// The size passed by the sized forms is ignored, since release asks malloc for it.
void operator delete(void* pointer, std::size_t) noexcept { vortan::fuzz::release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { vortan::fuzz::release(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { vortan::fuzz::release(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { vortan::fuzz::release(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { vortan::fuzz::release(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { vortan::fuzz::release(pointer); }
// A bad_alloc leaving a noexcept function would end the program, so it becomes the null pointer
// that nothrow callers test for.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vortan::fuzz::allocate(size, alignof(std::max_align_t));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return vortan::fuzz::allocate(size, static_cast<std::size_t>(alignment));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}
// The nothrow deletes are called when a constructor throws inside a nothrow new expression.
void operator delete(void* pointer, const std::nothrow_t&) noexcept { vortan::fuzz::release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { vortan::fuzz::release(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { vortan::fuzz::release(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { vortan::fuzz::release(pointer); }
