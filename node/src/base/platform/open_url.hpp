// Opening a web address in the user's default browser (xdg-open, started without a shell). The
// opener is started and left: on many desktops it runs the browser in the foreground and exits
// only when the browser does, so nothing waits for it (a thread of its own reaps it). Safe to call
// from any thread; it never blocks for longer than starting a process.
#pragma once

#include <string>

namespace vortan::platform {

// Throws NodeError::Io when the opener cannot be started; its later exit status is not looked at.
void open_url(const std::string& url);

}  // namespace vortan::platform
