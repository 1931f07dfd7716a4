#include "features/offers/task.hpp"

#include <exception>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/waits.hpp"

namespace vortan::features::offers {
namespace {

constexpr logging::Logger kOffersTaskLog("vortan_node::features::offers");

// The endpoint text of the peer endpoint's current relay address, when it has one.
std::optional<std::string> fresh_address(const RelayAddressSource& relay_address) {
  try {
    return relay_address();
  } catch (const NodeError&) {
    return std::nullopt;
  }
}

void refresh_endpoint(OfferService& service, const RelayAddressSource& relay_address) {
  const auto address = fresh_address(relay_address);
  if (!address) return;
  try {
    if (service.endpoint() != service::endpoint_text(*address)) service.set_endpoint(*address);
  } catch (const NodeError& error) {
    kOffersTaskLog.warn("địa chỉ mạng không hợp lệ", {{"error", error.display()}});
  }
}

}  // namespace

runtime::Task<void> offers_task(std::shared_ptr<OfferService> service, RelayAddressSource relay_address,
                                runtime::CancelToken cancel) {
  const runtime::Clock& clock = service->clock();
  std::optional<std::string> last_posted;
  std::uint64_t next_offer_check = clock.now();
  std::uint64_t next_shard_pass = clock.now();
  while (true) {
    refresh_endpoint(*service, relay_address);

    const auto current = service->endpoint();
    if (current && current != last_posted && clock.now() >= next_offer_check) {
      std::optional<NodeError> failure;
      std::optional<bool> checked;
      try {
        // Raced against the token: a post waits on the chain endpoint for its receipt.
        checked = co_await runtime::pass_or_cancelled(cancel, service->reconcile_offer());
      } catch (const NodeError& error) {
        failure = error;
      }
      if (failure) {
        kOffersTaskLog.warn("chưa cập nhật được địa chỉ trong chào giá", {{"error", failure->display()}});
        next_offer_check = clock.now() + kOfferRetrySeconds;
      } else if (!checked) {
        co_return;
      } else if (*checked) {
        last_posted = current;
      } else {
        // Another write of the offer (a matching change) carries the endpoint the node had then;
        // the next round looks again once it is done.
        kOffersTaskLog.debug("chào giá đang được ghi, xem lại địa chỉ sau");
      }
    }

    if (clock.now() >= next_shard_pass) {
      std::optional<NodeError> failure;
      bool stopped = false;
      try {
        stopped = !(co_await runtime::pass_or_cancelled(cancel, service->reconcile_shards()));
      } catch (const NodeError& error) {
        failure = error;
      }
      if (stopped) co_return;
      if (failure) kOffersTaskLog.warn("đối soát chào giá lỗi", {{"error", failure->display()}});
      next_shard_pass = clock.now() + kShardPassSeconds;
    }

    if (co_await runtime::sleep_or_cancelled(clock, cancel, kOfferRoundPause) == runtime::SleepOutcome::Cancelled) {
      co_return;
    }
  }
}

}  // namespace vortan::features::offers
