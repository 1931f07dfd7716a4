/*
 * Turns a command name and its JSON argument into a running task and packs the end of it, value or
 * error, into an Outcome. Control enters at handle, passes through dispatch, which owns the node,
 * the sink and the argument while the command runs, and reaches run_command, which looks the name
 * up in a constant table and calls the function found there. Names the table lacks go on to the
 * hosting commands. After a success handle raises the node's change counter unless the name is
 * listed as read-only. The same table, joined with the hosting one, supplies the list of names and
 * argument keys.
 */
#include "app/commands/dispatch.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include <boost/system/system_error.hpp>

#include "api/commands/compensation.hpp"
#include "api/commands/downloads.hpp"
#include "api/commands/market.hpp"
#include "api/commands/tokens.hpp"
#include "api/commands/uploads.hpp"
#include "api/commands/wallet.hpp"
#include "api/views/order_book.hpp"
#include "api/views/records.hpp"
#include "app/commands/market.hpp"
#include "app/commands/orders.hpp"
#include "app/commands/wallet.hpp"
#include "app/host/commands.hpp"
#include "app/views/node_views.hpp"
#include "base/error.hpp"
#include "base/sentences.hpp"
#include "features/market_data/service.hpp"

namespace vortan::app::commands {

namespace {

namespace api_commands = api::commands;
using nlohmann::json;
using runtime::Task;

// A command given the node, the event sink and its argument. The node and the argument outlive
// the returned task: dispatch holds both until it has finished.
using Command = Task<json> (*)(NodeState& node, api::events::EventSink& sink, const json& req);

// A service of the node. A started node has every one; a node state put together for a part of
// the node may lack some, and a command that needs one it lacks fails instead of reaching through
// an empty handle.
template <class T>
T& use(const std::shared_ptr<T>& service) {
  // The throw happens before the service is touched, so a command that lacks one has started no
  // work. handle turns the error into an ordinary error reply.
  if (!service) throw NodeError::storage("The node has no service for this command.");
  // Only a reference leaves here and no share of ownership is taken, so the node must keep the
  // service in place until the command's task has ended.
  return *service;
}

// Where a command is reached from: every command through the control port, most also through
// the desktop's IPC routine.
enum class Reach { Everywhere, ControlPortOnly };

// One row of the table. The texts are views of string literals, so rows can be copied into the
// list of command_keys without owning anything. `run` is a plain function pointer: a row's lambda
// must capture nothing and take all it needs from its three parameters. `keys` describes the
// record for readers of that list; the lookup does not compare it with the argument that arrives.
struct Entry {
  std::string_view name;
  std::string_view keys;  // the argument record's keys in its order, blank-separated; empty: `req` unread
  Reach reach;
  Command run;
};

constexpr Reach kEverywhere = Reach::Everywhere;
constexpr Reach kControlPortOnly = Reach::ControlPortOnly;

// The desktop answers the file picker itself; only the control port's callers reach this.
Task<json> pick_upload_source(NodeState&, api::events::EventSink&, const json&) {
  throw NodeError::coded(std::string(sentence::kPickerOnlyInDesktop), ErrorCode::NotReady);
  // Never reached, yet needed: the co_return makes the function a coroutine, so the error above is
  // kept in the task and comes out when it is awaited, as with a command that fails midway.
  co_return json();
}

// One line per command: its name, its record's keys, and the services it takes from the node.
const std::array kCommands = {
    // ---------------------------------------------------------------------- wallet and keys
    Entry{"create_wallet", "password replace", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            // A row without co_await is an ordinary function that returns the callee's task. Its
            // calls of use therefore run at once, while run_command is still on the stack, and a
            // missing service throws before there is a task. dispatch is itself a coroutine, so
            // that error still reaches handle through the awaited task.
            return api_commands::create_wallet(use(node.keys), req);
          }},
    Entry{"import_wallet", "recovery_phrase private_key password", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::import_wallet(use(node.keys), node.chain, req);
          }},
    Entry{"unlock_wallet", "password", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::unlock_wallet(use(node.keys), node.chain, req);
          }},
    Entry{"finish_onboarding", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) -> Task<json> {
            // The status is read only after this step has finished, so the reply shows the state
            // that it left. If it throws, no status is built and the caller gets the error.
            co_await api_commands::finish_onboarding(use(node.keys));
            co_return co_await views::status_view(node);
          }},
    Entry{"create_files_key", "password replace", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::create_files_key(use(node.keys), req);
          }},
    Entry{"import_files_key", "recovery_phrase password", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::import_files_key(use(node.keys), req);
          }},
    Entry{"confirm_backup", "words", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::confirm_backup(use(node.keys), req);
          }},
    Entry{"connect_metamask", "", kEverywhere,
          [](NodeState& node, api::events::EventSink& sink, const json&) { return connect_metamask(node, sink); }},

    // ---------------------------------------------------------------------- token transfers
    Entry{"estimate_send", "token to amount", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            // An estimate belongs to the read-only names, while send_token, which has the same
            // record, counts as a change once it succeeds.
            return api_commands::estimate_send(use(node.wallet), node.chain, req);
          }},
    Entry{"send_token", "token to amount", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::send_token(node.chain, req);
          }},
    Entry{"faucet_usdg", "amount", kControlPortOnly,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::faucet_usdg(use(node.wallet), node.chain, req);
          }},

    // ---------------------------------------------------------------------- market and status
    Entry{"get_status", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) { return views::status_view(node); }},
    Entry{"get_wallet", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) { return views::wallet_view(node); }},
    Entry{"get_kpis", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) { return commands::get_kpis(node); }},
    Entry{"get_order_book", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) {
            // C++ leaves the order in which these three arguments are evaluated open. It does not
            // matter here: whichever missing service is met first gives the same error.
            return api::views::order_book(use(node.market), use(node.chain_sync), use(node.clock));
          }},
    Entry{"get_network_params", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) { return commands::get_network_params(node); }},
    Entry{"get_price_history", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) -> Task<json> {
            const auto points = co_await node.market->price_history();
            co_return api::views::price_history_json(points);
          }},
    Entry{"list_wallet_activity", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) { return commands::list_wallet_activity(node); }},
    Entry{"open_url", "url", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::open_url(use(node.browser), req);
          }},
    Entry{"quote_order", "shard_bytes k duration pricing", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::quote_order(use(node.orders), req);
          }},

    // ---------------------------------------------------------------------- uploads and orders
    Entry{"inspect_upload", "path", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::inspect_upload(order_service(node), req);
          }},
    Entry{"start_upload", "path k price duration", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::start_upload(order_service(node), req);
          }},
    Entry{"cancel_upload", "upload_id", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::cancel_upload(order_service(node), req);
          }},
    Entry{"retry_upload", "upload_id", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::retry_upload(order_service(node), req);
          }},
    Entry{"remove_upload", "upload_id", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::remove_upload(order_service(node), req);
          }},
    Entry{"list_files", "query", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) { return list_files(node, req); }},
    Entry{"cancel_order", "order_id", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) { return cancel_order(node, req); }},
    Entry{"place_order_file", "path duration price k", kControlPortOnly,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::place_order_file(order_service(node), req);
          }},
    Entry{"pick_upload_source", "", kEverywhere, pick_upload_source},

    // ---------------------------------------------------------------------- downloads and public links
    Entry{"download_file", "order_id dest_dir", kEverywhere,
          [](NodeState& node, api::events::EventSink& sink, const json& req) {
            // The job can go on after the command has answered, so it is given what it needs for
            // itself instead of references to the arguments of this call.
            api_commands::DownloadJob job;
            job.downloads = node.download;
            job.challenges = node.challenges;
            // The command receives the sink by reference, and the job needs a share of it to send
            // events later. shared_from_this works only on an object that a shared_ptr already
            // owns, which holds for calls through dispatch; otherwise it throws std::bad_weak_ptr.
            job.sink = sink.shared_from_this();
            // The job and what follows it are the node's: they end with it.
            job.spawn = [&node](Task<void> task) { return add_task(node, std::move(task)); };
            // A child of the node's own cancellation, as the other background tasks use, so that a
            // stop of the node ends the job too.
            job.stop = node.cancel.child();
            return api_commands::download_file(std::move(job), node.download_folder, req);
          }},
    Entry{"download_wait", "order_id dest_dir public", kControlPortOnly,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            // Unlike download_file, this one gets no sink, no spawn function and no stop token:
            // its work and its result belong to the command's own task.
            return api_commands::download_wait(use(node.download), req);
          }},
    Entry{"mark_public", "order_id", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::mark_public(use(node.public_read), node.chain, req);
          }},

    // ---------------------------------------------------------------------- retrieval checks and compensation
    Entry{"check_provider", "order_id slot", kControlPortOnly,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            return api_commands::check_provider(use(node.challenges), req);
          }},
    Entry{"check_slot_holder", "order_id slot", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json& req) {
            // Needs the wallet and the orders as well as the challenges, so a partly built node
            // state that can answer check_provider may still refuse this command.
            return api_commands::check_slot_holder(use(node.wallet), use(node.orders), use(node.challenges), req);
          }},
    Entry{"list_retrieval_challenges", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) {
            return api_commands::list_retrieval_challenges(use(node.wallet), use(node.orders), use(node.chain_sync),
                                                           use(node.challenges));
          }},
    Entry{"list_compensations", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) {
            return api_commands::list_compensations(use(node.wallet), use(node.orders), use(node.chain_sync));
          }},
    Entry{"claim_compensation", "", kEverywhere,
          [](NodeState& node, api::events::EventSink&, const json&) {
            return api_commands::claim_compensation(use(node.wallet), node.chain, use(node.slashing), use(node.challenges));
          }},
};

// Names whose success leaves the change counter alone. Hosting commands are listed too, since
// handle sees both tables' names alike. The size must equal the number of names: a larger one
// would fill the rest with empty views, and an empty name would then count as read-only. A new
// command that changes nothing has to be added here, or each success of it is counted as a change.
constexpr std::array<std::string_view, 19> kReadOnly = {
    "get_status", "get_kpis", "open_url", "get_network_params", "quote_order", "get_price_history", "get_order_book",
    "pick_upload_source", "inspect_upload", "list_files", "list_compensations", "list_retrieval_challenges",
    "get_host_state", "list_disks", "get_wallet", "list_wallet_activity", "list_host_contracts", "preview_offer",
    "estimate_send",
};

}  // namespace

// Not a coroutine: the lookup runs during the call and the command's task is returned unawaited.
// The task may still refer to `node`, `sink` and `req`, so the caller must keep them alive until
// it ends. `name` is needed only for the call itself, as the hosting branch makes a string of its
// own.
Task<json> run_command(NodeState& node, api::events::EventSink& sink, std::string_view name, const json& req) {
  // An exact, case-sensitive comparison from the top, so the first of two equal names would win,
  // and a name in this table hides the same name among the hosting commands.
  const auto entry = std::find_if(kCommands.begin(), kCommands.end(), [&](const Entry& e) { return e.name == name; });
  // The hosting commands have a table of their own, which answers the names neither table knows.
  if (entry == kCommands.end()) return host::handle(node, std::string(name), req);
  // The row's reach plays no part in the call; command_keys passes it on as a flag.
  return entry->run(node, sink, req);
}

// Takes its arguments by value so that they live in this coroutine's frame. The shared pointers
// keep the node and the sink alive even if the caller drops its own meanwhile.
Task<json> dispatch(std::shared_ptr<NodeState> node, std::shared_ptr<api::events::EventSink> sink, std::string name,
                    json req) {
  auto running = run_command(*node, *sink, name, req);
  // Awaited here, not returned: handing the inner task out would destroy the frame, and with it
  // the argument the command is still reading.
  co_return co_await std::move(running);
}

// Lists this table's rows first, in table order, then the hosting commands. The flag is true for a
// row of the control port alone: faucet_usdg gives true, create_wallet false.
std::vector<CommandKeys> command_keys() {
  std::vector<CommandKeys> list;
  for (const Entry& entry : kCommands)
    list.push_back({entry.name, entry.keys, entry.reach == Reach::ControlPortOnly});
  // Hosting rows carry no reach of their own and are listed as open to both ways in. The list
  // returned by the call lives until the loop ends.
  for (const host::CommandKeys& entry : host::command_keys()) list.push_back({entry.name, entry.keys, false});
  return list;
}

// A name in neither table is not read-only either, so a command missing from the list errs towards
// one count too many.
bool is_read_only(std::string_view name) {
  return std::find(kReadOnly.begin(), kReadOnly.end(), name) != kReadOnly.end();
}

// Node errors and Boost system errors become an Outcome, so a caller has to expect an exception
// only for other faults.
Task<Outcome> handle(std::shared_ptr<NodeState> node, std::shared_ptr<api::events::EventSink> sink, std::string name,
                     json req) {
  // The handlers only note the error here, and the error reply is built in one place after them.
  std::optional<NodeError> failure;
  try {
    // `node` and `name` are copied because both are used again after the command; the sink and the
    // argument are not, so they are moved.
    auto running = dispatch(node, std::move(sink), name, std::move(req));
    json value = co_await std::move(running);
    // Counted after the result is there, so whoever sees the new number finds the change made.
    // get_status leaves the counter as it was, while a successful cancel_order adds one and a
    // failed one adds nothing. The addition is atomic: two commands that end together add two.
    if (!is_read_only(name)) node->change_counter.fetch_add(1);
    co_return Outcome(std::move(value));
  } catch (const NodeError& error) {
    failure = error;
  } catch (const boost::system::system_error& error) {
    // A socket's or a stream's failure (Asio's and Beast's errors) that no layer turned into a
    // node error: the caller still gets its code and message.
    failure = NodeError::network(error.what());
  } catch (...) {
    // Anything else that is no node error is a fault of the program: it goes on to the caller.
    failure = NodeError::from_current_exception();
    // An empty result means the exception is no node error. The bare throw passes on the original
    // one and works only inside this handler, while that exception is still current.
    if (!failure) throw;
  }
  // Reached only from a handler that has set `failure`: success has returned by then, and the last
  // handler rethrows when it has nothing to store.
  co_return Outcome(api::error::to_api_error(std::move(*failure)));
}

}  // namespace vortan::app::commands
