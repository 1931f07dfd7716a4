/*
 * Turns the node's settings file into a checked Config and back. The Reader specialisations state
 * which keys a record requires, which may be null and which have defaults; reading a Config goes
 * through the nested ones for its sections. Config::load reads the text, checks its encoding,
 * parses it, sets data_dir and validates, in that order. Config::save writes the JSON built by
 * to_json, so a setting added to a Reader needs a matching entry there or it is lost on saving.
 */
#include "store/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json/reader.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vortan {

namespace json {

namespace {

// Takes one string token as an address. The cursor moves on only after a successful parse, so a
// failure is raised while it still stands on the bad value. The code relies on the fail calls not
// returning, since the optional is dereferenced afterwards.
hex::Address read_address(Cursor& cursor) {
  if (cursor.peek() != Token::String) cursor.fail_invalid_type("an address");
  const auto address = hex::Address::parse(cursor.current().text);
  if (!address) cursor.fail_invalid_value("an address of 40 hexadecimal digits");
  cursor.next();
  return *address;
}

config::ProverMode read_prover_mode(Cursor& cursor) {
  // Indexed by the position of the matched name, so this array and the list of names must keep the
  // same order: "wsl" is at index 1 and gives Wsl. The names must also agree with
  // prover_mode_name, which writes them.
  static constexpr config::ProverMode kModes[] = {config::ProverMode::Native, config::ProverMode::Wsl,
                                                  config::ProverMode::Mock};
  return kModes[read_variant_name(cursor, "enum ProverMode", {"native", "wsl", "mock"})];
}

}  // namespace

// The endpoint, the chain id and two of the addresses have no fallback. The third address and the
// request rate may be null, which leaves their optionals empty.
template <>
struct Reader<config::ChainConfig> {
  static config::ChainConfig read(Cursor& cursor) {
    using config::ChainConfig;
    return read_record<ChainConfig>(
        cursor, "struct ChainConfig", required("rpc_url", &ChainConfig::rpc_url),
        required("chain_id", &ChainConfig::chain_id), required("market", &ChainConfig::market, &read_address),
        required("usdg", &ChainConfig::usdg, &read_address), nullable("rwa", &ChainConfig::rwa, &read_address),
        defaulted("start_block", &ChainConfig::start_block, std::uint64_t{0}),
        defaulted("poll_ms", &ChainConfig::poll_ms, std::uint64_t{1000}),
        nullable("requests_per_s", &ChainConfig::requests_per_s),
        defaulted("rate_counts_calls", &ChainConfig::rate_counts_calls, false));
  }
};

// Each role has its own default, so a file can set one and leave the other out.
template <>
struct Reader<config::Roles> {
  static config::Roles read(Cursor& cursor) {
    using config::Roles;
    return read_record<Roles>(cursor, "struct Roles", defaulted("renter", &Roles::renter, true),
                              defaulted("provider", &Roles::provider, false));
  }
};

// Neither key has a default, so a provider section must give both; only the section as a whole may
// be null.
template <>
struct Reader<config::ProviderConfig> {
  static config::ProviderConfig read(Cursor& cursor) {
    using config::ProviderConfig;
    return read_record<ProviderConfig>(cursor, "struct ProviderConfig",
                                       required("storage_dir", &ProviderConfig::storage_dir),
                                       required("capacity_bytes", &ProviderConfig::capacity_bytes));
  }
};

template <>
struct Reader<config::NetworkConfig> {
  static config::NetworkConfig read(Cursor& cursor) {
    using config::NetworkConfig;
    return read_record<NetworkConfig>(cursor, "struct NetworkConfig", nullable("relays_url", &NetworkConfig::relays_url),
                                      defaulted("iroh_port", &NetworkConfig::iroh_port, std::uint16_t{0}));
  }
};

template <>
struct Reader<config::ProverConfig> {
  static config::ProverConfig read(Cursor& cursor) {
    using config::ProverConfig;
    // The fallbacks come from a default-constructed ProverConfig, so changing its member
    // initialisers also changes what a missing key means.
    const ProverConfig defaults;
    return read_record<ProverConfig>(cursor, "struct ProverConfig",
                                     defaulted("mode", &ProverConfig::mode, defaults.mode, &read_prover_mode),
                                     defaulted("binary", &ProverConfig::binary, defaults.binary),
                                     defaulted("wsl_distro", &ProverConfig::wsl_distro, defaults.wsl_distro),
                                     defaulted("prefix", &ProverConfig::prefix, defaults.prefix));
  }
};

// A missing "roles" section takes Roles{}, while an empty one takes the defaults in the Roles
// reader. The two sets have to agree for both files to mean the same; the network section has the
// same rule.
template <>
struct Reader<config::Config> {
  static config::Config read(Cursor& cursor) {
    using config::Config;
    return read_record<Config>(cursor, "struct Config", required("chain", &Config::chain),
                               defaulted("roles", &Config::roles, config::Roles{}),
                               nullable("provider", &Config::provider),
                               defaulted("network", &Config::network, config::NetworkConfig{}),
                               defaulted("prover", &Config::prover, config::ProverConfig{}),
                               defaulted("control_port", &Config::control_port, std::uint16_t{0}),
                               defaulted("web_url", &Config::web_url, std::string(config::kDefaultWebUrl)));
  }
};

}  // namespace json

namespace config {

namespace {

constexpr std::string_view kFileName = "config.json";

// Reads errno, so it must be called before any other system call can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

// The whole file as text; the error names why it could not be read.
std::string read_text(const std::filesystem::path& path, std::string& problem) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the node starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem = last_error().message();
    return {};
  }
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // Taken before the close, which may change errno.
      problem = last_error().message();
      ::close(fd);
      return {};
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // An empty file also gives empty text, so callers must test the problem string, which stays
  // untouched on success.
  return text;
}

nlohmann::ordered_json optional_address(const std::optional<hex::Address>& address) {
  return address ? nlohmann::ordered_json(address->text()) : nlohmann::ordered_json(nullptr);
}

// Builds the file's content; ordered_json keeps the keys in the order they are added here.
// data_dir is left out because load() gets it from its caller.
nlohmann::ordered_json to_json(const Config& config) {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  out["chain"] = ordered_json{
      {"rpc_url", config.chain.rpc_url},
      {"chain_id", config.chain.chain_id},
      {"market", config.chain.market.text()},
      {"usdg", config.chain.usdg.text()},
      {"rwa", optional_address(config.chain.rwa)},
      {"start_block", config.chain.start_block},
      {"poll_ms", config.chain.poll_ms},
  };
  // Written only when set, so that a file without it keeps following the chain's default pace.
  if (config.chain.requests_per_s) out["chain"]["requests_per_s"] = *config.chain.requests_per_s;
  // Left out when false, which is also the reader's default, so the setting survives a round trip.
  if (config.chain.rate_counts_calls) out["chain"]["rate_counts_calls"] = true;
  out["roles"] = ordered_json{{"renter", config.roles.renter}, {"provider", config.roles.provider}};
  if (config.provider) {
    out["provider"] = ordered_json{{"storage_dir", config.provider->storage_dir.string()},
                                   {"capacity_bytes", config.provider->capacity_bytes}};
  } else {
    // Written as null, which the reader's nullable entry turns back into an empty optional.
    out["provider"] = nullptr;
  }
  out["network"] = ordered_json{
      {"relays_url", config.network.relays_url ? ordered_json(*config.network.relays_url) : ordered_json(nullptr)},
      {"iroh_port", config.network.iroh_port},
  };
  out["prover"] = ordered_json{
      {"mode", std::string(prover_mode_name(config.prover.mode))},
      {"binary", config.prover.binary},
      {"wsl_distro", config.prover.wsl_distro},
      {"prefix", config.prover.prefix},
  };
  out["control_port"] = config.control_port;
  out["web_url"] = config.web_url;
  return out;
}

}  // namespace

// Text that does not parse as a URL counts as a plain no, so callers need not catch url::Error.
bool is_http_url(std::string_view text) {
  try {
    const url::Url parsed = url::parse(text);
    return (parsed.scheme == "http" || parsed.scheme == "https") && !parsed.host.empty();
  } catch (const url::Error&) {
    return false;
  }
}

// An explicit setting wins, even a 0. Without one, the development chain gets 0 and every other
// chain the public rate.
std::uint64_t requests_per_s(const ChainConfig& chain) {
  if (chain.requests_per_s) return *chain.requests_per_s;
  return chain.chain_id == kDevelopmentChainId ? 0 : kPublicRequestsPerSecond;
}

std::string_view prover_mode_name(ProverMode mode) {
  switch (mode) {
    case ProverMode::Native: return "native";
    case ProverMode::Wsl: return "wsl";
    case ProverMode::Mock: return "mock";
  }
  // Reached only by a value that matches none of the enumerators.
  return "mock";
}

// Failures to read, parse or validate surface as NodeError; json::Error is translated below.
Config Config::load(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kFileName;
  std::string problem;
  std::string contents = read_text(path, problem);
  // Checked only after a successful read, so that it does not replace the system's own message.
  if (problem.empty() && !text::valid_utf8(contents)) problem = "stream did not contain valid UTF-8";
  if (!problem.empty()) throw NodeError::config(sentence::fill(sentence::kCannotReadFile, {path.string(), problem}));
  Config config;
  try {
    config = json::read<Config>(contents);
  } catch (const json::Error& error) {
    throw NodeError::config(sentence::fill(sentence::kSettingsInvalid, {error.what()}));
  }
  // Set after parsing, because the assignment above replaces the whole object.
  config.data_dir = data_dir;
  config.validate();
  return config;
}

// Only parses: data_dir stays unset and validate() is not run, so a caller that needs either must
// do it.
Config Config::read(const nlohmann::json& value) { return json::read<Config>(value); }

// Does not validate, so the caller should do so first; load() would reject a file that breaks the
// rules.
void Config::save() const {
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) throw NodeError::io(error);
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8. The text is complete before any file is
    // touched, so such a failure leaves the saved settings as they were.
    text = to_json(*this).dump(2);
  } catch (const nlohmann::json::exception& failure) {
    throw NodeError::config(failure.what());
  }
  // Through "config.json.tmp": when the rename fails, that file stays and config.json keeps its text.
  files::write_private_file(data_dir / kFileName, text, ".tmp");
}

// Checks the rules that parsing cannot express and throws for the first one broken.
void Config::validate() const {
  // Trimmed first, so a URL made only of spaces counts as empty.
  if (text::trim(chain.rpc_url).empty()) throw NodeError::config(std::string(sentence::kRpcUrlEmpty));
  if (chain.market.is_zero() || chain.usdg.is_zero()) throw NodeError::config(std::string(sentence::kContractAddressesMissing));
  // The rule runs one way: provider settings may be present while the role is off, but their
  // capacity is still checked below.
  if (roles.provider && !provider) throw NodeError::config(std::string(sentence::kProviderSettingsMissing));
  if (provider && provider->capacity_bytes == 0) {
    throw NodeError::config(std::string(sentence::kProviderCapacityZero));
  }
  // An unset relay URL is accepted; only a given one must be HTTP or HTTPS with a host.
  if (network.relays_url && !is_http_url(*network.relays_url)) {
    throw NodeError::config(sentence::fill(sentence::kRelaysUrlNotHttp, {*network.relays_url}));
  }
}

}  // namespace config

}  // namespace vortan

namespace vortan::db {

// The database sits beside config.json, so data_dir must already be set, as load() does.
std::filesystem::path db_path(const config::Config& config) { return config.data_dir / "node.db"; }

}  // namespace vortan::db
