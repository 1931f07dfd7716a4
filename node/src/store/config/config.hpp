// The node's configuration: the settings that do not change while it runs, kept in `config.json`
// in the data directory. Loading reads and checks the file; saving writes it whole through a
// temporary file and a rename, so the previous file stays intact until the new one is complete.
// Load and save take no locks: callers that may save at the same time take turns themselves.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"

namespace vortan::config {

struct ChainConfig {
  std::string rpc_url;
  std::uint64_t chain_id = 0;
  hex::Address market;
  hex::Address usdg;
  std::optional<hex::Address> rwa;  // carried unchanged; nothing here checks it
  std::uint64_t start_block = 0;
  std::uint64_t poll_ms = 1000;
  // The requests a second the node sends the endpoint at most (0: unpaced); none gives
  // `default_requests_per_s`.
  std::optional<std::uint64_t> requests_per_s;
  // Whether the endpoint's plan counts each call of a JSON-RPC batch against `requests_per_s`
  // (true) or each HTTP request, a batch once (false).
  bool rate_counts_calls = false;

  friend bool operator==(const ChainConfig&, const ChainConfig&) = default;
};

// The development chain on this machine, which answers as fast as it is asked.
inline constexpr std::uint64_t kDevelopmentChainId = 412346;
// The pace of a public endpoint without one in the file: the smallest hosted plans allow 10
// requests a second.
inline constexpr std::uint64_t kPublicRequestsPerSecond = 10;

// The chain's `requests_per_s`, or when it has none: unpaced on the development chain,
// kPublicRequestsPerSecond on any other.
std::uint64_t requests_per_s(const ChainConfig& chain);

// Both false when the file has no `roles`; a `roles` without `renter` means renter.
struct Roles {
  bool renter = false;
  bool provider = false;

  friend bool operator==(const Roles&, const Roles&) = default;
};

struct ProviderConfig {
  std::filesystem::path storage_dir;
  std::uint64_t capacity_bytes = 0;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

struct NetworkConfig {
  std::optional<std::string> relays_url;
  std::uint16_t iroh_port = 0;

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

enum class ProverMode { Native, Wsl, Mock };

// "native", "wsl", "mock".
std::string_view prover_mode_name(ProverMode mode);

// The defaults are the prover settings used when the file has no `prover`.
struct ProverConfig {
  ProverMode mode = ProverMode::Mock;
  std::string binary = "vortan-prover";
  std::string wsl_distro = "Ubuntu-24.04";
  std::vector<std::string> prefix;

  friend bool operator==(const ProverConfig&, const ProverConfig&) = default;
};

inline constexpr std::string_view kDefaultWebUrl = "http://localhost:5173";

struct Config {
  ChainConfig chain;
  Roles roles;
  std::optional<ProviderConfig> provider;
  NetworkConfig network;
  ProverConfig prover;
  std::uint16_t control_port = 0;  // 0 lets the system choose
  std::string web_url = std::string(kDefaultWebUrl);
  // The directory the configuration lives in; never written to the file.
  std::filesystem::path data_dir;

  // Reads, parses and validates `config.json` in `data_dir`. Throws NodeError: Config for a file
  // that cannot be read ("Cannot read {path}: {error}."), one that does not parse
  // ("config.json is invalid: {reader's message}.") or one that fails validation.
  static Config load(const std::filesystem::path& data_dir);

  // Reads an already parsed JSON value the way `load` reads the file's text, with the same
  // defaults; sets no data directory and does not validate. Throws json::Error with the
  // reader's message.
  static Config read(const nlohmann::json& value);

  // Writes the configuration to `config.json` in `data_dir`, creating the directory; does not
  // validate. Throws NodeError: Io for the file system, Config when the text cannot be written.
  void save() const;

  // The first failing check, in this order, throws NodeError::Config with its sentence: an empty
  // RPC URL, a zero market or token address, hosting enabled without provider settings, a zero
  // capacity, a relay list URL that is not an http(s) URL.
  void validate() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// True when the text parses as an absolute URL with the scheme http or https and a host that is
// not empty; false otherwise, also when it does not parse.
bool is_http_url(std::string_view text);

}  // namespace vortan::config

namespace vortan::db {

// `node.db` in the configuration's data directory. The database's place is a rule of the data
// folder, so it lives with the configuration and the SQL layer never sees a `Config`.
std::filesystem::path db_path(const config::Config& config);

}  // namespace vortan::db
