/*
 * Passes the bridge's page address straight to the platform layer, which starts the default
 * browser.
 */
#include "features/metamask_bridge/adapters/browser.hpp"

#include "base/platform/open_url.hpp"

namespace vortan::features::metamask_bridge {

void SystemBrowser::open(const std::string& url) const { platform::open_url(url); }

}  // namespace vortan::features::metamask_bridge
