// Opening a web address in the user's default browser (xdg-open, started without a shell). On many
// desktops the opener runs the browser in the foreground and exits only when the browser does, so
// the call waits for it only briefly: long enough to hear an opener that fails at once (no browser
// could be started), never for the browser. A thread of its own reaps the opener whenever it ends.
// Safe to call from any thread; it blocks for at most kOpenerQuickExit after starting the opener.
#pragma once

#include <chrono>
#include <string>

namespace vortan::platform {

// How long the opener's quick failure is waited for; an opener still running then is taken to
// have started the browser.
inline constexpr std::chrono::milliseconds kOpenerQuickExit{1000};

// Throws NodeError::Io when the opener cannot be started ("xdg-open: {system's text}"), or ends
// within kOpenerQuickExit other than with exit status 0 ("xdg-open could not start a browser (exit
// status {n})."; xdg-open says 3 when no browser is known, 4 when starting it failed).
void open_url(const std::string& url);

}  // namespace vortan::platform
