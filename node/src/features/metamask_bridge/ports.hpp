// What the bridge needs from outside the node: a way to show the user a page in their browser.
// Implementations must be safe to call from any thread.
#pragma once

#include <string>

namespace vortan::features::metamask_bridge {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Opens the address in the default browser: starts the opener and returns without waiting for
  // it (the service still calls it on the blocking pool). Throws NodeError when the browser cannot
  // be opened.
  virtual void open(const std::string& url) const = 0;
};

}  // namespace vortan::features::metamask_bridge
