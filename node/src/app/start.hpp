// Starting and stopping the node inside the desktop process. `run` opens the database, restores
// the wallet's connected address, builds the chain client, loads the relay list, starts the peer
// endpoint, marks uploads cut off by the previous exit as interrupted, builds every feature
// service and the node state, installs the host-side services when the configuration has
// provider settings, spawns the node's long-lived tasks and turns hosting on when asked to; it
// returns once all of this is in place and never waits for a task. `shutdown` tells every task
// to stop, waits for the whole task set and closes the database.
#pragma once

#include <memory>

#include "app/node_state.hpp"

namespace vortan::app {

inline constexpr runtime::Duration kRenterLoopInterval = std::chrono::seconds(5);

struct RunOptions {
  NodeOptions node;
  // The node's time source; the system clock when empty.
  std::shared_ptr<const runtime::Clock> clock;
};

// Throws NodeError from the first step that aborts: the database (opening, migrations, the
// wallet row, the `hosting.enabled` setting), Config "Invalid RPC URL: {}.", the node key file,
// the endpoint's bind, or the host-side services' installation. Everything built so far is
// dropped then. A failed relay download, a failed marking of interrupted uploads and a refused
// hosting switch are logged and the start goes on.
runtime::Task<std::shared_ptr<NodeState>> run(config::Config config, RunOptions options = {});

// Cancels the node's token, drains the task set (outcomes ignored), the tasks that its tasks add
// while it drains included, and closes the pool. Never fails; waits as long as the slowest task.
runtime::Task<void> shutdown(std::shared_ptr<NodeState> node);

}  // namespace vortan::app
