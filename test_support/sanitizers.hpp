// Whether this build runs under a sanitizer, and what that costs. AddressSanitizer's quarantine holds freed memory back
// and ThreadSanitizer keeps shadow memory and its own allocator's caches beside every block, so a
// process's resident size there says nothing of what the code keeps: tests measure memory bounds
// in the ordinary build only (kMemoryBoundsMeasured), and AddressSanitizer's leak check at exit
// covers its build.
#pragma once

namespace vortan::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr bool kMemoryBoundsMeasured = !kAddressSanitizer && !kThreadSanitizer;

// ThreadSanitizer checks every memory access, which runs the node's code five to fifteen times
// slower than the other builds: a test's limit on a whole transfer, or on an answer from a peer
// busy with a crowd, set for those builds, is stretched by this factor there.
inline constexpr int kSlowdown = kThreadSanitizer ? 6 : 1;

// A crowd of strangers sized to load a provider of the other builds saturates one under
// ThreadSanitizer: tests judge an owner's outcome beside such a crowd outside it, and run there
// for the sanitizer's checks.
inline constexpr bool kCrowdBoundsMeasured = !kThreadSanitizer;

}  // namespace vortan::testing
