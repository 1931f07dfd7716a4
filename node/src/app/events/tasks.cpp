#include "app/events/tasks.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>

#include "api/events/upload_progress.hpp"
#include "app/host/views.hpp"
#include "app/views/node_views.hpp"
#include "base/error.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/service.hpp"

namespace vortan::app::events {

using nlohmann::json;
using runtime::Task;

namespace {

std::shared_ptr<NodeState> alive(const std::weak_ptr<NodeState>& weak) {
  auto node = weak.lock();
  if (!node) throw NodeError::storage("The node has stopped.");
  return node;
}

}  // namespace

api::events::PublisherSources publisher_sources(const std::shared_ptr<NodeState>& node) {
  const std::weak_ptr<NodeState> weak = node;
  api::events::PublisherSources sources;
  sources.chain_changes = [weak]() -> std::uint64_t {
    const auto held = weak.lock();
    return held && held->chain_sync ? held->chain_sync->changes.load() : 0;
  };
  sources.command_changes = [weak]() -> std::uint64_t {
    const auto held = weak.lock();
    if (!held) return 0;
    // A browser-wallet page that opens or ends changes the status view's list of waiting pages.
    return held->change_counter.load() + held->bridge->changes();
  };
  sources.status = [weak]() -> Task<json> {
    const auto held = alive(weak);
    co_return co_await views::status_view(*held);
  };
  sources.wallet = [weak]() -> Task<std::optional<json>> {
    const auto held = alive(weak);
    if (!held->wallet->address()) co_return std::nullopt;
    co_return co_await views::wallet_view(*held);
  };
  sources.order_progress = [weak]() -> Task<std::vector<features::orders::OrderProgressEntry>> {
    const auto held = alive(weak);
    if (!held->orders) throw NodeError::storage("The node has no order service.");
    auto entries = co_await held->orders->order_progress();
    // A row's status and money change with no change of progress (a check closed unproven, a
    // penalty, a payment): their facts ride along in the comparison, so the list is reloaded.
    std::map<std::string, std::string> rows;
    try {
      rows = co_await views::order_row_facts(*held);
    } catch (const NodeError&) {
      // The progress goes out without them: a reload comes with the next change they show.
    }
    for (auto& entry : entries) {
      if (const auto row = rows.find(entry.progress.order_id); row != rows.end()) entry.row = std::move(row->second);
    }
    co_return entries;
  };
  sources.alerts = [weak]() -> Task<std::vector<api::views::AlertEntry>> {
    const auto held = alive(weak);
    co_return co_await host::proof_alert_entries(*held);
  };
  sources.host_contracts = [weak]() -> Task<std::vector<json>> {
    const auto held = alive(weak);
    const json rows = co_await host::host_contracts_view(*held);
    co_return std::vector<json>(rows.begin(), rows.end());
  };
  return sources;
}

Task<void> start_event_tasks(std::shared_ptr<NodeState> node, std::shared_ptr<api::events::EventSink> sink) {
  if (!sink->is_live()) co_return;
  const bool development = node->config.chain.chain_id == api::events::kDevelopmentChainId;
  auto publisher =
      api::events::run_status_publisher(publisher_sources(node), sink, node->cancel.child(), node->clock, development);
  co_await add_task(*node, std::move(publisher));
  if (!node->orders) co_return;
  auto forwarder = api::events::forward_upload_progress(node->orders->subscribe_progress(), sink, node->cancel.child());
  co_await add_task(*node, std::move(forwarder));
}

}  // namespace vortan::app::events
