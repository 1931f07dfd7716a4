#include "shell/boot.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "app/http/control_port.hpp"
#include "app/node_state.hpp"
#include "app/start.hpp"
#include "base/error.hpp"
#include "base/json/reader.hpp"
#include "base/logging.hpp"
#include "base/runtime/run_loop.hpp"
#include "base/runtime/runtime.hpp"

namespace vortan::desktop::boot {

namespace {

constexpr logging::Logger kLog("vortan_desktop::boot");
constexpr std::string_view kConfigFileName = "config.json";

BootResult<nlohmann::json> parse_deployment(std::string_view deployment) {
  try {
    return nlohmann::json::parse(deployment);
  } catch (const nlohmann::json::parse_error& error) {
    return BootError{error.what()};
  }
}

const nlohmann::json* member(const nlohmann::json& document, std::string_view key) {
  if (!document.is_object()) return nullptr;
  const auto found = document.find(key);
  return found == document.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const nlohmann::json& document, std::string_view key) {
  const auto* value = member(document, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A whole number from 0 to 2^64 - 1; a negative, fractional or larger number counts as absent.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& document, std::string_view key) {
  const auto* value = member(document, key);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// The file counts as present only when the file system gives its metadata.
bool config_file_exists(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

// The configuration a new data directory starts from: the deployment's chain, the renter role,
// its relay list and a prover mode from its verifier; every other member takes its default.
nlohmann::json generated_config(const nlohmann::json& deployment, const std::string& market, const std::string& usdg,
                                std::uint64_t chain_id, const std::string& relays_url) {
  const auto rpc_url = text_member(deployment, "rpc_url");
  const auto rwa = text_member(deployment, "rwa");
  const bool mock_verifier = text_member(deployment, "verifier_kind") == "mock";
  return nlohmann::json{
      {"chain",
       {{"rpc_url", rpc_url.value_or(std::string(kLocalRpcUrl))},
        {"chain_id", chain_id},
        {"market", market},
        {"usdg", usdg},
        {"rwa", rwa ? nlohmann::json(*rwa) : nlohmann::json(nullptr)},
        {"start_block", unsigned_member(deployment, "start_block").value_or(0)},
        {"poll_ms", chain_id == kDevChainId ? kDevChainPollMs : kPublicChainPollMs}}},
      {"roles", {{"renter", true}, {"provider", false}}},
      {"network", {{"relays_url", relays_url}}},
      {"prover", {{"mode", mock_verifier ? "mock" : "wsl"}}},
  };
}

// Writes `config.json` from the deployment. Nothing is written when a check fails first.
std::optional<BootError> create_config(const std::filesystem::path& data_dir, std::string_view deployment_text) {
  auto parsed = parse_deployment(deployment_text);
  if (auto* failure = std::get_if<BootError>(&parsed)) return *failure;
  const auto& deployment = std::get<nlohmann::json>(parsed);

  // The contracts come first: without them no other key of the document matters.
  const auto market = text_member(deployment, "market");
  const auto usdg = text_member(deployment, "usdg");
  if (!market || !usdg) {
    std::string text(kNoContracts);
    text.replace(text.find("{}"), 2, (data_dir / kConfigFileName).string());
    return BootError{std::move(text)};
  }
  const std::uint64_t chain_id = unsigned_member(deployment, "chain_id").value_or(kDevChainId);
  auto relays = check_relays_url(deployment);
  if (auto* failure = std::get_if<BootError>(&relays)) return *failure;

  config::Config config;
  try {
    config = config::Config::read(generated_config(deployment, *market, *usdg, chain_id, std::get<std::string>(relays)));
  } catch (const json::Error& error) {
    return BootError{std::string(kDeploymentInvalid) + error.what()};
  }
  config.data_dir = data_dir;
  try {
    config.validate();
    config.save();
  } catch (const NodeError& error) {
    return BootError{error.display()};
  }
  kLog.info("đã tạo config.json từ deployment nhúng", {{"dir", data_dir.string()}});
  return std::nullopt;
}

// The node error's display text for a failure of the node's start-up, which reports its own
// failures as NodeError; anything else keeps its own text so that the start still ends in a
// report instead of an escaped exception.
std::string failure_text() {
  if (auto error = NodeError::from_current_exception()) return error->display();
  return runtime::error_text(std::current_exception());
}

}  // namespace

BootResult<std::string> check_relays_url(const nlohmann::json& deployment) {
  const auto url = text_member(deployment, "relays_url");
  if (!url) return BootError{std::string(kNoRelayList)};
  if (config::is_http_url(*url)) return *url;
  return BootError{std::string(kRelayListNotUrl) + "\"" + *url + "\"" + std::string(kRelayListNotUrlEnd)};
}

BootResult<config::Config> ensure_config(const std::filesystem::path& data_dir) {
  return ensure_config(data_dir, deployment_json());
}

BootResult<config::Config> ensure_config(const std::filesystem::path& data_dir, std::string_view deployment) {
  if (!config_file_exists(data_dir / kConfigFileName)) {
    if (auto failure = create_config(data_dir, deployment)) return *failure;
  }
  // Always from the file, also right after creating it, so that the first start runs on what
  // every later start will read.
  config::Config config;
  try {
    config = config::Config::load(data_dir);
  } catch (const NodeError& error) {
    return BootError{error.display()};
  }
  if (!config.network.relays_url) {
    auto parsed = parse_deployment(deployment);
    if (auto* failure = std::get_if<BootError>(&parsed)) return *failure;
    auto relays = check_relays_url(std::get<nlohmann::json>(parsed));
    if (auto* failure = std::get_if<BootError>(&relays)) return *failure;
    config.network.relays_url = std::move(std::get<std::string>(relays));
  }
  // The desktop never runs the prover natively, whatever the file says.
  if (config.prover.mode == config::ProverMode::Native) config.prover.mode = config::ProverMode::Wsl;
  return config;
}

runtime::Task<BootResult<std::shared_ptr<app::NodeState>>> start(std::filesystem::path data_dir,
                                                                 std::shared_ptr<api::events::EventSink> events) {
  auto configuring = runtime::run_blocking([data_dir] { return ensure_config(data_dir); });
  auto configured = co_await std::move(configuring);
  if (auto* failure = std::get_if<BootError>(&configured)) co_return *failure;

  std::shared_ptr<app::NodeState> node;
  std::optional<std::string> failure;
  try {
    app::RunOptions options;
    auto running = app::run(std::move(std::get<config::Config>(configured)), std::move(options));
    node = co_await std::move(running);
  } catch (...) {
    failure = failure_text();
  }
  if (failure) co_return BootError{std::move(*failure)};

  std::uint16_t port = 0;
  try {
    auto opening = app::http::start(node, std::move(events));
    port = co_await std::move(opening);
  } catch (...) {
    failure = failure_text();
  }
  if (failure) {
    // Nothing may keep running behind a start that is reported as failed.
    auto stopping = app::shutdown(node);
    co_await std::move(stopping);
    co_return BootError{std::move(*failure)};
  }
  kLog.info("HTTP cục bộ (cầu nối MetaMask) đang chạy", {{"port", port}});
  co_return node;
}

}  // namespace vortan::desktop::boot
