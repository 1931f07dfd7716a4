// Opening a web address in the user's default browser (xdg-open, started without a shell).
// Safe to call from any thread; it blocks until the opener has handed the address on, so call it
// on the blocking pool.
#pragma once

#include <string>

namespace vortan::platform {

// Throws NodeError::Io when the opener cannot be started or reports failure.
void open_url(const std::string& url);

}  // namespace vortan::platform
