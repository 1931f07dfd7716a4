/*
 * Refuses message signing with a NotReady error.
 */
#include "shared/integrations/chain/sender.hpp"

#include "shared/error.hpp"

namespace vortan::integrations::chain {

runtime::Task<std::string> WalletSender::sign_message(std::string) const {
  throw NodeError::coded("This wallet cannot sign messages.", ErrorCode::NotReady);
  // Unreachable, but makes this a coroutine, so the throw reaches the awaiter.
  co_return std::string();
}

}  // namespace vortan::integrations::chain
