// The real browser opener: the platform's default-browser facility. Stateless; safe from any thread.
#pragma once

#include "features/metamask_bridge/ports.hpp"

namespace vortan::features::metamask_bridge {

class SystemBrowser final : public BrowserOpener {
 public:
  void open(const std::string& url) const override;
};

}  // namespace vortan::features::metamask_bridge
