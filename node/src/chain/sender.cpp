#include "chain/sender.hpp"

#include "base/error.hpp"

namespace vortan::chain {

runtime::Task<std::string> WalletSender::sign_message(std::string) const {
  throw NodeError::coded("This wallet cannot sign messages.", ErrorCode::NotReady);
  co_return std::string();
}

}  // namespace vortan::chain
