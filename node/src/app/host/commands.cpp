#include "app/host/commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <system_error>

#include "api/commands/tokens.hpp"
#include "api/host/disks.hpp"
#include "api/host/offers.hpp"
#include "api/host/requests.hpp"
#include "api/host/state.hpp"
#include "app/auto_match.hpp"
#include "app/host/views.hpp"
#include "app/hosting.hpp"
#include "app/views/node_views.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "chain/adapter.hpp"
#include "chain/events.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/service.hpp"
#include "features/proofs/service.hpp"
#include "features/storage/service.hpp"
#include "features/wallet/service.hpp"
#include "net/quic/peer_net.hpp"

// GCC 12 reports a mismatched delete on these coroutines' frames that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vortan::app::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runtime::Task;

using Command = Task<json> (*)(NodeState& node, const json& req);

constexpr logging::Logger kHostCommandsLog("vortan_node::app::host");

struct Entry {
  std::string_view name;
  std::string_view keys;  // the argument record's keys in its order, blank-separated
  Command run;
};

// Writes the node's configuration with the provider section given (or without one). A removed
// section takes the provider role with it, so that the saved file still loads.
Task<void> save_provider(const NodeState& node, std::optional<config::ProviderConfig> provider) {
  config::Config saved = node.config;
  saved.data_dir = node.data_dir;
  if (!provider) saved.roles.provider = false;
  saved.provider = std::move(provider);
  // Each awaited task is named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto saving = runtime::run_blocking([saved = std::move(saved)] { saved.save(); });
  co_await std::move(saving);
}

// --------------------------------------------------------------------------------------- storage

Task<json> list_disks(NodeState& node, const json&) {
  auto disks = node.disks;
  auto listing = runtime::run_blocking([disks] { return api::host::disks_json(disks->list(), platform::home_folder()); });
  co_return co_await std::move(listing);
}

// Makes the chosen folder (when it is new) and the node's own folder in it. The chosen folder's
// parent must exist already: a mistyped path is told, never made with all its missing parents.
// Each refusal names the path and what to do about it.
void make_storage_folder(const fs::path& chosen, const fs::path& folder) {
  const fs::path parent = chosen.lexically_normal().parent_path();
  std::error_code error;
  if (!parent.empty() && !fs::is_directory(parent, error)) {
    if (fs::exists(parent, error)) {
      throw NodeError::invalid_input(sentence::fill(sentence::kParentIsAFile, {parent.string()}));
    }
    throw NodeError::invalid_input(sentence::fill(sentence::kParentMissing, {parent.string(), chosen.string(), parent.string()}));
  }
  for (const fs::path& step : {chosen, folder}) {
    if (fs::is_directory(step, error)) continue;
    if (fs::exists(step, error)) {
      throw NodeError::invalid_input(sentence::fill(sentence::kStepIsAFile, {step.string()}));
    }
    fs::create_directory(step, error);
    if (error) {
      throw NodeError::invalid_input(sentence::fill(sentence::kFolderNotMade, {step.string(), error.message()}));
    }
  }
}

// The folder set now is the one asked for: the user chose it again, or named the node's own folder
// in it (the one the window shows).
bool names_folder(const fs::path& asked, const fs::path& folder) {
  const fs::path chosen = asked.lexically_normal();
  const fs::path current = folder.lexically_normal();
  auto same = [](const fs::path& a, const fs::path& b) {
    std::error_code error;
    return a == b || fs::equivalent(a, b, error);
  };
  return same(chosen, current) || same(chosen / kStorageFolderName, current);
}

// Another allocation for the folder set: the shards held stay where they are, and the disk must
// have room for the rest of it.
Task<json> resize_storage(NodeState& node, const HostHandles& host, std::uint64_t allocated) {
  const fs::path folder = host.storage->storage_dir();
  const auto usage = co_await host.storage->usage();
  auto measuring = disk_free_bytes(node, folder);
  const std::uint64_t free = co_await std::move(measuring);
  // What the folder holds is on the disk already.
  if (allocated > usage.stored && allocated - usage.stored > free) {
    throw NodeError::invalid_input(std::string(sentence::kAllocationAboveFree));
  }
  const std::uint64_t before = usage.capacity;
  co_await host.storage->resize(allocated);
  std::exception_ptr unsaved;
  try {
    // An offer larger than the room left would have the market match this provider, its
    // collateral at stake, for shards it cannot take: the offer comes down before the change holds.
    // Without a wallet there is no offer of this node's to bring down.
    if (node.wallet->address()) {
      auto fitting = host.offers->fit_offer_to_storage();
      co_await std::move(fitting);
    }
    auto saving = save_provider(node, config::ProviderConfig{folder, allocated});
    co_await std::move(saving);
  } catch (...) {
    unsaved = std::current_exception();
  }
  if (unsaved) {
    // Not saved, not changed: the next start would take the old allocation up again. An offer
    // already lowered stays so, within the room of either allocation.
    auto undoing = host.storage->resize(before);
    co_await std::move(undoing);
    std::rethrow_exception(unsaved);
  }
  node.change_counter.fetch_add(1);
  co_return api::host::storage_json(folder, allocated, usage.stored, free);
}

Task<json> set_storage_location(NodeState& node, const json& req) {
  const auto request = api::host::parse_set_storage_location_req(req);
  if (request.allocated_bytes == 0) throw NodeError::invalid_input(std::string(sentence::kAllocationAboveZero));
  // A relative path would land under whatever folder the program was started in.
  if (!fs::path(request.path).is_absolute()) {
    throw NodeError::invalid_input(std::string(sentence::kStoragePathNotFull));
  }
  const auto choosing = co_await node.storage_choice.lock();
  const auto installed = co_await host_handles(node);
  bool hosting_was_on = false;
  if (installed) {
    // A provider who wants more (or less) room keeps the folder and its contracts: the folder set
    // takes the new allocation. Moving it would leave the shards of the contracts held behind, so
    // another folder is taken only while the one set holds none.
    if (names_folder(request.path, installed->storage->storage_dir())) {
      co_return co_await resize_storage(node, *installed, request.allocated_bytes);
    }
    const auto usage = co_await installed->storage->usage();
    if (usage.stored > 0 || usage.reserved > 0) {
      throw NodeError::coded(sentence::fill(sentence::kShardsKeptIn, {installed->storage->storage_dir().string()}),
                             ErrorCode::Conflict);
    }
    hosting_was_on = co_await hosting_switched_on(node);
  }
  const fs::path chosen = fs::path(request.path);
  const fs::path folder = chosen / kStorageFolderName;
  auto creating = runtime::run_blocking([chosen, folder] { make_storage_folder(chosen, folder); });
  co_await std::move(creating);
  auto measuring = disk_free_bytes(node, folder);
  const std::uint64_t free_before = co_await std::move(measuring);
  if (free_before < request.allocated_bytes) {
    throw NodeError::invalid_input(std::string(sentence::kAllocationAboveFree));
  }
  // The folder set holds nothing: its services go, and the new folder's take their place.
  if (installed) co_await release_host(node);
  const config::ProviderConfig provider{folder, request.allocated_bytes};
  auto installing = install_host(node, provider, FolderOrigin::ChosenNow);
  co_await std::move(installing);
  auto saving = save_provider(node, provider);
  co_await std::move(saving);
  // A leave of automatic matching owed while no folder was set had no offer service to go through.
  co_await make_owed_leave(node);
  if (hosting_was_on) {
    // Hosting stays on over the new folder; a refusal now is the host state's to tell.
    try {
      co_await set_hosting_enabled(node, true);
    } catch (const NodeError& error) {
      kHostCommandsLog.warn("chưa bật lại được vai trò cho thuê ở thư mục mới", {{"error", error.display()}});
    }
  }
  auto measuring_again = disk_free_bytes(node, folder);
  const std::uint64_t free = co_await std::move(measuring_again);
  co_return api::host::storage_json(folder, request.allocated_bytes, 0, free);
}

Task<json> remove_storage_location(NodeState& node, const json&) {
  const auto choosing = co_await node.storage_choice.lock();
  const HostHandles host = co_await require_storage(node);
  const auto records = co_await host.proofs->contract_proof_status();
  const auto at_risk = api::host::matched_collateral(records);
  co_await set_hosting_enabled(node, false);
  auto saving = save_provider(node, std::nullopt);
  co_await std::move(saving);
  // The folder is given up now, so that another one can be chosen without a restart.
  co_await release_host(node);
  co_return json{{"affected_contracts", at_risk.contracts},
                 {"collateral_at_risk", units::u128_text(at_risk.collateral)}};
}

// ----------------------------------------------------------------------------------------- offer

Task<json> preview_offer(NodeState& node, const json& req) {
  const auto request = api::host::parse_preview_offer_req(req);
  const api::host::PreviewTerms terms{api::host::parse_amount(request.price, "price"), request.capacity_bytes,
                                      request.max_duration, request.tolerance_bps};
  const auto timing = co_await views::chain_timing(node);
  // Without an endpoint (a node that is still starting) the post is priced with an empty one.
  std::string endpoint = node.endpoint ? net::quic::addr_json(*node.endpoint) : std::string();
  const std::optional<chain::Address> wallet = node.wallet->address();
  auto previewing = api::host::offer_preview(node.chain, wallet, terms, timing.period_len, std::move(endpoint));
  co_return co_await std::move(previewing);
}

// The outcome of an offer write, with the offer as it now stands.
Task<json> with_offer(NodeState& node, std::string tx_hash) {
  json outcome = co_await api::commands::tx_outcome(std::move(tx_hash), node.chain);
  outcome["offer"] = co_await offer_view(node);
  co_return outcome;
}

Task<json> post_offer(NodeState& node, const json& req) {
  const auto request = api::host::parse_post_offer_req(req);
  {
    // Only its refusals matter here; the signer clears its key as it goes.
    const auto signer = co_await features::wallet::service::hosting_signer(*node.wallet);
  }
  const HostHandles host = co_await require_storage(node);
  const features::offers::OfferInput terms{api::host::parse_amount(request.price, "price"), request.capacity_bytes,
                                           request.max_duration, request.tolerance_bps, request.auto_match};
  std::string tx = co_await publish_offer_as_asked(node, host, terms);
  co_return co_await with_offer(node, std::move(tx));
}

Task<json> withdraw_offer(NodeState& node, const json&) {
  const HostHandles host = co_await require_storage(node);
  std::string tx = co_await host.offers->withdraw_offer();
  co_return co_await api::commands::tx_outcome(std::move(tx), node.chain);
}

Task<json> set_auto_match(NodeState& node, const json& req) {
  const auto request = api::host::parse_enabled_req(req);
  const HostHandles host = co_await require_storage(node);
  auto tx = co_await set_auto_match_as_asked(node, host, request.enabled);
  if (tx) co_return co_await with_offer(node, std::move(*tx));
  // Only kept for later: no transaction, nothing paid.
  json offer = co_await offer_view(node);
  json kept{{"tx_hash", nullptr}, {"gas_paid", "0"}};
  kept["offer"] = std::move(offer);
  co_return kept;
}

// ------------------------------------------------------------------------------------ the switch

Task<json> set_hosting(NodeState& node, const json& req) {
  const auto request = api::host::parse_enabled_req(req);
  co_await set_hosting_enabled(node, request.enabled);
  co_return co_await host_state_view(node);
}

// ----------------------------------------------------------------------------------- collateral

// The collateral that the receipt's CollateralWithdrawn log of the slot reports, if it has one.
std::optional<chain::U256> withdrawn_amount(const chain::Receipt& receipt, const chain::Address& market,
                                            std::uint64_t order_id, std::uint32_t slot) {
  for (const auto& log : receipt.logs) {
    if (log.address != market || log.topics.empty()) continue;
    if (chain::abi::event_name(log.topics.front()) != "CollateralWithdrawn") continue;
    try {
      const auto event = chain::events::decode_log<chain::events::CollateralWithdrawn>(log.topics, log.data);
      if (event.order_id == order_id && event.slot == slot) return event.collateral;
    } catch (const chain::abi::DecodeError&) {
      // A log of that name in another shape is not the withdrawal.
    }
  }
  return std::nullopt;
}

// The hash of "0x" and 64 hex digits; none for any other text (an outbox row without one).
std::optional<chain::Hash> hash_of(std::string_view text) {
  const auto bytes = hex::decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  chain::Hash hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

Task<json> withdraw_collateral(NodeState& node, const json& req) {
  const auto request = api::host::parse_withdraw_collateral_req(req);
  const std::uint64_t order_id = api::host::parse_order_id(request.order_id);
  const auto slots = co_await node.chain_sync->list_slots(order_id);
  std::string amount = "0";
  for (const auto& row : slots) {
    if (row.slot == static_cast<std::int64_t>(request.slot)) amount = row.collateral;
  }
  // The node's sender stands for whichever wallet it has; with none (or one locked) nothing can sign,
  // and nothing is queued.
  node.chain.require_sender();
  if (!node.wallet->address()) {
    throw NodeError::coded(std::string(sentence::kNoWalletToSign), ErrorCode::Locked);
  }
  std::string key = "withdraw_collateral:" + std::to_string(order_id) + ":" + std::to_string(request.slot);
  // A second request for the slot, or the contract watch's withdrawal of it, takes its turn under
  // the key and then finds the first one's row confirmed.
  const chain::ChainAdapter adapter{node.chain, node.pool, node.clock, node.outbox_turns};
  auto sending = adapter.send_once(std::move(key), "withdraw_collateral",
                                   chain::calls::withdraw_collateral(order_id, request.slot));
  const std::string tx = co_await std::move(sending);
  auto describing = api::commands::tx_outcome(tx, node.chain);
  json outcome = co_await std::move(describing);
  if (const auto hash = hash_of(tx)) {
    std::optional<chain::Receipt> receipt;
    try {
      receipt = co_await node.chain.receipt(*hash);
    } catch (const NodeError&) {
      // The mirror's figure stands.
    }
    if (receipt) {
      if (const auto withdrawn = withdrawn_amount(*receipt, node.chain.market(), order_id, request.slot)) {
        amount = chain::amount_text(*withdrawn);
      }
    }
  }
  outcome["amount"] = amount;
  co_return outcome;
}

// ----------------------------------------------------------------------------------------- views

Task<json> get_host_state(NodeState& node, const json&) { return host_state_view(node); }
Task<json> list_host_contracts(NodeState& node, const json&) { return host_contracts_view(node); }

const std::array kHostCommands = {
    Entry{"get_host_state", "", get_host_state},
    Entry{"list_disks", "", list_disks},
    Entry{"set_storage_location", "path allocated_bytes", set_storage_location},
    Entry{"remove_storage_location", "", remove_storage_location},
    Entry{"set_hosting_enabled", "enabled", set_hosting},
    Entry{"preview_offer", "price capacity_bytes max_duration tolerance_bps", preview_offer},
    Entry{"post_offer", "price capacity_bytes max_duration tolerance_bps auto_match", post_offer},
    Entry{"withdraw_offer", "", withdraw_offer},
    Entry{"set_auto_match", "enabled", set_auto_match},
    Entry{"list_host_contracts", "", list_host_contracts},
    Entry{"withdraw_collateral", "order_id slot", withdraw_collateral},
};

// The name with every byte that starts no well-formed UTF-8 character written as "\xHH", so that a
// name from the control port's path can be quoted in a message that goes out as JSON.
std::string escaped_name(std::string_view name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  std::size_t at = 0;
  while (at < name.size()) {
    const auto lead = static_cast<unsigned char>(name[at]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 0;
    if (length != 0 && at + length <= name.size() && text::valid_utf8(name.substr(at, length))) {
      out.append(name.substr(at, length));
      at += length;
      continue;
    }
    out += "\\x";
    out.push_back(kDigits[lead >> 4]);
    out.push_back(kDigits[lead & 0xf]);
    ++at;
  }
  return out;
}

}  // namespace

std::vector<CommandKeys> command_keys() {
  std::vector<CommandKeys> list;
  for (const Entry& entry : kHostCommands) list.push_back({entry.name, entry.keys});
  return list;
}

Task<json> handle(NodeState& node, std::string name, const json& req) {
  const auto entry =
      std::find_if(kHostCommands.begin(), kHostCommands.end(), [&](const Entry& e) { return e.name == name; });
  if (entry == kHostCommands.end()) throw NodeError::not_found(sentence::fill(sentence::kUnknownCommand, {escaped_name(name)}));
  auto running = entry->run(node, req);
  co_return co_await std::move(running);
}

}  // namespace vortan::app::host

#pragma GCC diagnostic pop
