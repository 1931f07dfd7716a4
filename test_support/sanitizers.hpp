// Whether this build runs under AddressSanitizer. Its quarantine holds freed memory back, so a
// process's resident size there says nothing of what the code keeps: tests measure memory bounds
// in the ordinary build only, and the sanitizer's leak check at exit covers this one.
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

}  // namespace vortan::testing
