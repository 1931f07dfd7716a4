/*
 * Serves read permits by passing each request on to the wallet service, keeping the wallet alive
 * but storing no permit.
 */
#include "features/download/adapters/wallet.hpp"

#include "features/wallet/service.hpp"

namespace vortan::features::download {
namespace {

class WalletReadPermits final : public ReadPermits {
 public:
  explicit WalletReadPermits(std::shared_ptr<wallet::WalletState> wallet) : wallet_(std::move(wallet)) {}

  // Returns the service's own task; `wallet_` is dereferenced here, so it must not be null.
  runtime::Task<net::wire::ReadAuth> read_auth() const override { return wallet::service::read_permit(*wallet_); }

 private:
  std::shared_ptr<wallet::WalletState> wallet_;
};

}  // namespace

std::shared_ptr<const ReadPermits> make_read_permits(std::shared_ptr<wallet::WalletState> wallet) {
  return std::make_shared<WalletReadPermits>(std::move(wallet));
}

}  // namespace vortan::features::download
