// The node's event tasks: the status publisher over the node's real views and counters, and the
// upload-progress forwarder. Both start once the control port is up, for a sink that has a
// listener. Safe from any task.
#pragma once

#include <memory>

#include "api/events/publisher.hpp"
#include "api/events/sink.hpp"
#include "app/node_state.hpp"
#include "base/runtime/task.hpp"

namespace vortan::app::events {

// The publisher's views over the node: the status, wallet, order-progress, proof-alert and host
// contract views of the interface. They hold the node weakly, so that the task, which lives in
// the node's own task set, does not keep the node alive; a view of a node that is gone fails. A
// node without an order service or chain sync (one opened for the wallet commands alone) has
// neither order progress nor a moving chain counter.
api::events::PublisherSources publisher_sources(const std::shared_ptr<NodeState>& node);

// When the sink is live: the status publisher, then the upload-progress forwarder, added to the
// node's task set, each with a child of the node's cancellation token. Nothing otherwise.
runtime::Task<void> start_event_tasks(std::shared_ptr<NodeState> node, std::shared_ptr<api::events::EventSink> sink);

}  // namespace vortan::app::events
