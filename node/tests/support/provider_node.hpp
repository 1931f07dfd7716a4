// A provider's node state on the dev chain over a given database pool: the chain mirror's read
// models, a fixed disk (the folder `disk`) and the in-node wallet's receipts asked for often. Its
// tasks, if it starts any, run on `tasks_on` (none: the caller's own runtime).
#pragma once

#include <filesystem>
#include <memory>

#include "app/node_state.hpp"
#include "base/runtime/runtime.hpp"
#include "support/dev_chain.hpp"

namespace vortan::test_support {

// The size of the fixed disk's free space, which is also a quarter of its size.
inline constexpr std::uint64_t kProviderDiskFree = 1 << 20;

std::shared_ptr<app::NodeState> provider_node(const Deployment& deployment, db::Pool pool,
                                              const std::filesystem::path& data_dir,
                                              std::shared_ptr<const runtime::Clock> clock,
                                              const std::filesystem::path& disk, runtime::Runtime* tasks_on = nullptr);

}  // namespace vortan::test_support
