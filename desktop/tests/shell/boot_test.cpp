// The configuration boot on real files in a temporary folder: a new data directory seeded from
// deployment documents of every shape, and existing configuration files that are read, settled in
// memory and never rewritten.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "shell/boot.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::desktop::boot {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Three valid addresses that differ from each other, so a mix-up of the contracts shows in the
// comparison with the expected configuration.
constexpr std::string_view kMarket = "0x1111111111111111111111111111111111111111";
constexpr std::string_view kUsdg = "0x2222222222222222222222222222222222222222";
constexpr std::string_view kRwa = "0x3333333333333333333333333333333333333333";

// A deployment of a public chain, every key present.
json public_deployment() {
  // The baseline that each table row edits. "network" and "period_len" have no counterpart in
  // public_config() below.
  return json{{"chain_id", 421614},
              {"market", kMarket},
              {"network", "arbitrum-sepolia"},
              {"period_len", 300},
              {"relays_url", "https://relay.example.org/relays.json"},
              {"rpc_url", "https://rpc.example.org"},
              {"rwa", kRwa},
              {"start_block", 315538726},
              {"usdg", kUsdg},
              {"verifier_kind", "sp1-groth16-v6.1.0"}};
}

// What public_deployment() gives a new data directory.
config::Config public_config(const fs::path& data_dir) {
  // Starts from the defaults, so a field not set here is expected to keep its default value in the
  // seeded configuration.
  config::Config config;
  config.chain.rpc_url = "https://rpc.example.org";
  config.chain.chain_id = 421614;
  config.chain.market = *hex::Address::parse(kMarket);
  config.chain.usdg = *hex::Address::parse(kUsdg);
  config.chain.rwa = *hex::Address::parse(kRwa);
  config.chain.start_block = 315538726;
  // The polling interval is not in the deployment but follows from the chain id: 4000 for this
  // public chain, 1000 for the dev chain.
  config.chain.poll_ms = 4000;
  config.roles = {.renter = true, .provider = false};
  config.network.relays_url = "https://relay.example.org/relays.json";
  // Wsl is the result for each verifier kind but the exact text "mock": the rows with "Mock", a
  // missing key and a boolean also expect it.
  config.prover.mode = config::ProverMode::Wsl;
  config.data_dir = data_dir;
  return config;
}

std::string read_text(const fs::path& path) {
  // Binary mode keeps line endings as stored, which the byte comparisons below rely on. A file
  // that cannot be opened reads as an empty text.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  // With an error code, a folder that is missing gives an empty list instead of an exception. The
  // order of directory entries is unspecified, so compare this result only with lists of at most
  // one name, or sort it first.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  return names;
}

// The boot failed with `expected`; an expected text ending in "…" is matched as a prefix.
void expect_failure(const BootResult<config::Config>& outcome, std::string_view expected) {
  // A failed ASSERT leaves only this helper, and the calling test goes on with its next statement.
  ASSERT_TRUE(std::holds_alternative<BootError>(outcome));
  const auto& text = std::get<BootError>(outcome).text;
  // The ellipsis is one character but three bytes in UTF-8, so its length is taken from size().
  // Cutting a single byte would leave part of it in the prefix.
  constexpr std::string_view kAnyRest = "…";
  if (expected.ends_with(kAnyRest)) {
    EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - kAnyRest.size()))) << text;
  } else {
    EXPECT_EQ(text, expected);
  }
}

// One row of the table. With neither expect nor failure set, the edit must make no difference and
// the result is public_config() unchanged.
struct NewDirectoryCase {
  std::string name;
  std::function<void(json&)> edit;  // from public_deployment()
  // From public_config() when the boot succeeds.
  std::function<void(config::Config&)> expect = nullptr;
  // The failure text when it fails; a text ending in "…" is matched as a prefix.
  std::optional<std::string> failure = std::nullopt;
};

TEST(EnsureConfig, NewDirectoryIsSeededFromTheDeployment) {
  // The message holds "{}" where the path of config.json goes. That path lies in a new temporary
  // folder for each row, so only the text before it is compared.
  const std::string no_contracts_prefix(kNoContracts.substr(0, kNoContracts.find("{}")));
  // A missing key or one of the wrong type mostly falls back to a default, while a text that is
  // present but unusable stops the boot. So rpc_url 8545 gives the local URL but "" fails, and rwa
  // 3 gives no address but "0x33" fails. The relay list has no default: missing, a number or not
  // an http(s) URL, it fails.
  const std::vector<NewDirectoryCase> cases = {
      {"every key", [](json&) {}},
      {"verifier mock", [](json& d) { d["verifier_kind"] = "mock"; },
       [](config::Config& c) { c.prover.mode = config::ProverMode::Mock; }},
      {"verifier in other letter case", [](json& d) { d["verifier_kind"] = "Mock"; }},
      {"verifier missing", [](json& d) { d.erase("verifier_kind"); }},
      {"verifier not a text", [](json& d) { d["verifier_kind"] = true; }},
      {"chain id missing", [](json& d) { d.erase("chain_id"); },
       [](config::Config& c) {
         // A missing, negative or fractional chain id becomes the dev chain, and the polling
         // interval changes with it. The interval is chosen from the settled id, not from the raw
         // value in the deployment.
         c.chain.chain_id = kDevChainId;
         c.chain.poll_ms = 1000;
       }},
      {"chain id negative", [](json& d) { d["chain_id"] = -5; },
       [](config::Config& c) {
         c.chain.chain_id = kDevChainId;
         c.chain.poll_ms = 1000;
       }},
      {"chain id fractional", [](json& d) { d["chain_id"] = 421614.5; },
       [](config::Config& c) {
         c.chain.chain_id = kDevChainId;
         c.chain.poll_ms = 1000;
       }},
      {"chain id of the dev chain", [](json& d) { d["chain_id"] = kDevChainId; },
       [](config::Config& c) {
         // The same result with the id given outright: the short interval belongs to the dev chain
         // itself and not to the fallback.
         c.chain.chain_id = kDevChainId;
         c.chain.poll_ms = 1000;
       }},
      {"rpc url missing", [](json& d) { d.erase("rpc_url"); },
       [](config::Config& c) { c.chain.rpc_url = std::string(kLocalRpcUrl); }},
      {"rpc url not a text", [](json& d) { d["rpc_url"] = 8545; },
       [](config::Config& c) { c.chain.rpc_url = std::string(kLocalRpcUrl); }},
      {"rpc url empty", [](json& d) { d["rpc_url"] = ""; }, {},
       "config: The chain RPC URL (chain.rpc_url) is empty."},
      {"rwa missing", [](json& d) { d.erase("rwa"); }, [](config::Config& c) { c.chain.rwa.reset(); }},
      {"rwa not a text", [](json& d) { d["rwa"] = 3; }, [](config::Config& c) { c.chain.rwa.reset(); }},
      {"rwa not an address", [](json& d) { d["rwa"] = "0x33"; }, {}, std::string(kDeploymentInvalid) + "…"},
      {"start block missing", [](json& d) { d.erase("start_block"); },
       [](config::Config& c) { c.chain.start_block = 0; }},
      {"start block negative", [](json& d) { d["start_block"] = -1; },
       [](config::Config& c) { c.chain.start_block = 0; }},
      {"relays url empty", [](json& d) { d["relays_url"] = ""; }, {},
       std::string(kRelayListNotUrl) + "\"\"" + std::string(kRelayListNotUrlEnd)},
      {"relays url without a scheme", [](json& d) { d["relays_url"] = "/relays.json"; }, {},
       std::string(kRelayListNotUrl) + "\"/relays.json\"" + std::string(kRelayListNotUrlEnd)},
      {"relays url of another scheme", [](json& d) { d["relays_url"] = "ftp://relay.example.org/relays.json"; }, {},
       std::string(kRelayListNotUrl) + "\"ftp://relay.example.org/relays.json\"" + std::string(kRelayListNotUrlEnd)},
      {"relays url a number", [](json& d) { d["relays_url"] = 8546; }, {}, std::string(kNoRelayList)},
      {"relays url missing", [](json& d) { d.erase("relays_url"); }, {}, std::string(kNoRelayList)},
      {"market missing and relays url missing",
       [](json& d) {
         // Both problems are present, yet the contracts message is expected: contracts are checked
         // before the relay list, and the first failure is the one reported.
         d.erase("market");
         d.erase("relays_url");
       },
       {}, no_contracts_prefix + "…"},
      {"usdg not a text", [](json& d) { d["usdg"] = 0; }, {}, no_contracts_prefix + "…"},
      {"not an object", [](json& d) { d = json::array(); }, {}, no_contracts_prefix + "…"},
      {"market not an address", [](json& d) { d["market"] = "market"; }, {}, std::string(kDeploymentInvalid) + "…"},
      {"market all zeros", [](json& d) { d["market"] = "0x0000000000000000000000000000000000000000"; }, {},
       "config: The contract addresses are missing."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    testing::TempDir temp;
    const auto data_dir = temp / "data";  // not there yet: the boot makes it
    // A fresh copy and a fresh folder for each row, so an edit or a config.json from one row
    // cannot reach the next.
    json deployment = public_deployment();
    row.edit(deployment);
    // Must exist before ensure_config runs, since the log lines are looked up in it afterwards.
    logging::Capture logs;

    const auto outcome = ensure_config(data_dir, deployment.dump(2));

    if (row.failure) {
      expect_failure(outcome, *row.failure);
      // Nothing is written when a check fails before the file is saved.
      EXPECT_FALSE(fs::exists(data_dir));
      EXPECT_TRUE(logs.find("đã tạo config.json").empty());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<config::Config>(outcome)) << std::get<BootError>(outcome).text;
    auto expected = public_config(data_dir);
    if (row.expect) row.expect(expected);
    // Compares the whole configuration, so a field changed by mistake fails too, not just the one
    // the row is about.
    EXPECT_EQ(std::get<config::Config>(outcome), expected);
    // The first start runs on what every later start reads from the file.
    EXPECT_EQ(config::Config::load(data_dir), expected);
    // Exactly one entry: saving must not leave a temporary file behind.
    EXPECT_EQ(entries(data_dir), std::vector<std::string>{"config.json"});
    const auto created = logs.find("đã tạo config.json từ deployment nhúng");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].target, "vortan_desktop::boot");
    EXPECT_EQ(created[0].level, logging::Level::Info);
    EXPECT_EQ(created[0].field("dir"), data_dir.string());
  }
}

TEST(EnsureConfig, MissingContractsNameTheFileToWriteByHand) {
  testing::TempDir temp;
  // The document is valid JSON but names no contracts. The folder already exists here, unlike in
  // the table above, and the failure must be the same.
  const auto outcome = ensure_config(temp.path(), R"({"chain_id": 1})");
  ASSERT_TRUE(std::holds_alternative<BootError>(outcome));
  std::string expected(kNoContracts);
  // Replaces the two characters "{}" with the real path, so this test covers the full message, of
  // which the table checks only the beginning.
  expected.replace(expected.find("{}"), 2, (temp / "config.json").string());
  EXPECT_EQ(std::get<BootError>(outcome).text, expected);
}

TEST(EnsureConfig, DeploymentThatIsNotJsonGivesTheReadersTextAlone) {
  testing::TempDir temp;
  const auto outcome = ensure_config(temp.path(), R"({"market": )");
  ASSERT_TRUE(std::holds_alternative<BootError>(outcome));
  const auto& text = std::get<BootError>(outcome).text;
  EXPECT_FALSE(text.empty());
  // Broken JSON is reported with the parser's own words. The kDeploymentInvalid prefix is for a
  // document that parses but holds an unusable value, such as the market "market" in the table
  // above.
  EXPECT_FALSE(text.starts_with(kDeploymentInvalid)) << text;
  EXPECT_TRUE(entries(temp.path()).empty());
}

TEST(EnsureConfig, LocalDevChainDeploymentWritesTheWholeFile) {
  testing::TempDir temp;
  const auto deployment = R"({
  "chain_id": 412346,
  "market": "0xe7f1725e7734ce288f8367e1bb143e90bb3f0512",
  "network": "local",
  "period_len": 300,
  "relays_url": "http://127.0.0.1:8546/relays.json",
  "rpc_url": "http://127.0.0.1:8545",
  "start_block": 0,
  "usdg": "0x5fbdb2315678afecb367f032d93f642f64180aa3",
  "verifier_kind": "mock"
}
)";
  const auto outcome = ensure_config(temp.path(), deployment);
  ASSERT_TRUE(std::holds_alternative<config::Config>(outcome)) << std::get<BootError>(outcome).text;
  // Compared as text, so key order, indentation and the missing final newline are fixed as well.
  // The deployment has no rwa, hence null, and the dev chain id gives poll_ms 1000. The "mock"
  // verifier sets the prover mode. The data directory is not stored, because it is the folder the
  // file is read from.
  EXPECT_EQ(read_text(temp / "config.json"), R"({
  "chain": {
    "rpc_url": "http://127.0.0.1:8545",
    "chain_id": 412346,
    "market": "0xe7f1725e7734ce288f8367e1bb143e90bb3f0512",
    "usdg": "0x5fbdb2315678afecb367f032d93f642f64180aa3",
    "rwa": null,
    "start_block": 0,
    "poll_ms": 1000
  },
  "roles": {
    "renter": true,
    "provider": false
  },
  "provider": null,
  "network": {
    "relays_url": "http://127.0.0.1:8546/relays.json",
    "iroh_port": 0
  },
  "prover": {
    "mode": "mock",
    "binary": "vortan-prover",
    "wsl_distro": "Ubuntu-24.04",
    "prefix": []
  },
  "control_port": 0,
  "web_url": "http://localhost:5173"
})");
}

TEST(EnsureConfig, BuiltInDeploymentIsTheBuildsDocumentAndGivesAValidConfig) {
  EXPECT_EQ(deployment_json(), read_text(VORTAN_DEPLOYMENT_FILE));
  // The ordered type keeps the keys as they stand in the document. The plain json type sorts them
  // itself, and the order check below would then prove nothing.
  const auto document = nlohmann::ordered_json::parse(deployment_json());
  ASSERT_TRUE(document.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(check_relays_url(json(document)).index(), 0u);

  testing::TempDir temp;
  // Without a second argument the built-in deployment is used, which is why the relay URL is
  // compared with that document at the end.
  const auto outcome = ensure_config(temp.path());
  ASSERT_TRUE(std::holds_alternative<config::Config>(outcome)) << std::get<BootError>(outcome).text;
  const auto& config = std::get<config::Config>(outcome);
  EXPECT_NO_THROW(config.validate());
  EXPECT_EQ(config.data_dir, temp.path());
  EXPECT_EQ(config.network.relays_url, document.at("relays_url").get<std::string>());
}

// A configuration written by the user (or an earlier start).
std::string stored_config(const std::function<void(json&)>& edit) {
  // Leaves out roles, start_block, poll_ms and other keys on purpose: a partial file has to load
  // with defaults. Nested lists whose first element is a text are read as JSON objects.
  json file = {{"chain",
                {{"rpc_url", "http://127.0.0.1:8545"},
                 {"chain_id", 412346},
                 {"market", kMarket},
                 {"usdg", kUsdg}}},
               {"network", {{"relays_url", "http://relays.example.org/mine.json"}}},
               {"prover", {{"mode", "wsl"}}}};
  edit(file);
  // The program's own output ends without a newline, so the one added here would be lost if the
  // file were saved again, and the byte comparison would notice.
  return file.dump(2) + "\n";
}

struct ExistingFileCase {
  std::string name;
  std::string file;  // config.json as stored
  // Left empty, the row runs with public_deployment() as it is. Its values differ from those in
  // stored_config(), so it shows which of the two sources a setting came from.
  std::function<void(json&)> edit_deployment = nullptr;  // from public_deployment() when set
  // What the returned configuration holds, or the failure text (matched as a prefix when it ends
  // in "…").
  std::function<void(const config::Config&)> check = nullptr;
  std::optional<std::string> failure = std::nullopt;
};

TEST(EnsureConfig, ExistingFileIsReadAndNeverRewritten) {
  // The stored file decides, and the deployment only fills in a relay URL that is missing or null.
  // It is therefore checked only when it is needed: a relays_url of 5 goes unnoticed while the
  // file has its own, but an empty one fails when the file has none. "native" becomes Wsl in
  // memory while the file keeps its text.
  const std::vector<ExistingFileCase> cases = {
      {"prover native runs as wsl", stored_config([](json& f) { f["prover"]["mode"] = "native"; }), {},
       [](const config::Config& c) { EXPECT_EQ(c.prover.mode, config::ProverMode::Wsl); }},
      {"prover mock stays", stored_config([](json& f) { f["prover"]["mode"] = "mock"; }), {},
       [](const config::Config& c) { EXPECT_EQ(c.prover.mode, config::ProverMode::Mock); }},
      {"prover section missing keeps its default", stored_config([](json& f) { f.erase("prover"); }), {},
       [](const config::Config& c) { EXPECT_EQ(c.prover, config::ProverConfig{}); }},
      {"relays url missing takes the deployment's", stored_config([](json& f) { f["network"].erase("relays_url"); }),
       {},
       [](const config::Config& c) { EXPECT_EQ(c.network.relays_url, "https://relay.example.org/relays.json"); }},
      {"relays url null takes the deployment's", stored_config([](json& f) { f["network"]["relays_url"] = nullptr; }),
       {},
       [](const config::Config& c) { EXPECT_EQ(c.network.relays_url, "https://relay.example.org/relays.json"); }},
      {"network section missing takes the deployment's relays", stored_config([](json& f) { f.erase("network"); }),
       {},
       [](const config::Config& c) { EXPECT_EQ(c.network.relays_url, "https://relay.example.org/relays.json"); }},
      {"own relays url: the deployment's is not checked", stored_config([](json&) {}),
       [](json& d) { d["relays_url"] = 5; },
       [](const config::Config& c) { EXPECT_EQ(c.network.relays_url, "http://relays.example.org/mine.json"); }},
      {"the deployment is not used at all", stored_config([](json&) {}), [](json& d) { d = "not a deployment"; },
       [](const config::Config& c) {
         // The deployment is a mere JSON text here, so these values can only come from the file
         // and the defaults: the id is stored and poll_ms is not.
         EXPECT_EQ(c.chain.chain_id, kDevChainId);
         EXPECT_EQ(c.chain.poll_ms, 1000u);
       }},
      {"relays url missing and a deployment without one",
       stored_config([](json& f) { f["network"].erase("relays_url"); }), [](json& d) { d.erase("relays_url"); },
       {}, std::string(kNoRelayList)},
      {"relays url missing and a deployment whose one is empty",
       stored_config([](json& f) { f["network"].erase("relays_url"); }), [](json& d) { d["relays_url"] = ""; }, {},
       std::string(kRelayListNotUrl) + "\"\"" + std::string(kRelayListNotUrlEnd)},
      {"not JSON", "{\"chain\": ", {}, {}, "config: config.json is invalid: …"},
      {"not a configuration", "{}", {}, {}, "config: config.json is invalid: …"},
      {"fails validation", stored_config([](json& f) { f["chain"]["rpc_url"] = "  "; }), {}, {},
       "config: The chain RPC URL (chain.rpc_url) is empty."},
      {"own relays url that is not a URL", stored_config([](json& f) { f["network"]["relays_url"] = "relays"; }),
       {}, {}, "config: The relay list URL (network.relays_url) must be an http(s) URL, not \"relays\"."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    testing::TempDir temp;
    const auto path = temp / "config.json";
    write_text(path, row.file);
    // A fixed time that a new write would replace, so even a rewrite with identical bytes is
    // detected. Which date it stands for depends on the platform's file clock and does not matter.
    // It has to be set after the file is written.
    const auto stamp = fs::file_time_type(std::chrono::seconds(1'700'000'000));
    fs::last_write_time(path, stamp);
    json deployment = public_deployment();
    // Calling an empty std::function throws, so rows without an edit are skipped here, as are rows
    // without a check below.
    if (row.edit_deployment) row.edit_deployment(deployment);
    logging::Capture logs;

    const auto outcome = ensure_config(temp.path(), deployment.dump());

    if (row.failure) {
      expect_failure(outcome, *row.failure);
    } else {
      ASSERT_TRUE(std::holds_alternative<config::Config>(outcome)) << std::get<BootError>(outcome).text;
      const auto& config = std::get<config::Config>(outcome);
      EXPECT_EQ(config.data_dir, temp.path());
      if (row.check) row.check(config);
    }
    // These checks run for failing rows too: a file that cannot be used must stay as the user left
    // it, neither repaired nor replaced by a seeded one.
    EXPECT_EQ(read_text(path), row.file);
    EXPECT_EQ(fs::last_write_time(path), stamp);
    EXPECT_EQ(entries(temp.path()), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(logs.find("đã tạo config.json").empty());
  }
}

TEST(EnsureConfig, ConfigPathThatCannotBeReadIsReportedAndLeftAlone) {
  testing::TempDir temp;
  // A directory in place of the file exists but cannot be read as one. It must be reported as a
  // read failure and not taken for a missing file, which would lead to seeding.
  fs::create_directory(temp / "config.json");
  const auto outcome = ensure_config(temp.path(), public_deployment().dump());
  ASSERT_TRUE(std::holds_alternative<BootError>(outcome));
  // Only the part up to the path is compared, as the reason after it comes from the system and
  // varies.
  EXPECT_TRUE(std::get<BootError>(outcome).text.starts_with("config: Cannot read " + (temp / "config.json").string() +
                                                            ": "))
      << std::get<BootError>(outcome).text;
  EXPECT_TRUE(fs::is_directory(temp / "config.json"));
}

TEST(EnsureConfig, DataDirectoryThatIsAFileFailsWithTheSystemsText) {
  testing::TempDir temp;
  // The data directory path is taken by a plain file, so no folder can be made there. The
  // deployment is valid, which leaves the file system as the only cause of failure.
  write_text(temp / "data", "a file");
  const auto outcome = ensure_config(temp / "data", public_deployment().dump());
  ASSERT_TRUE(std::holds_alternative<BootError>(outcome));
  // The wording depends on the platform, so the test asks only that there is some text, and then
  // that the file in the way was not overwritten.
  EXPECT_FALSE(std::get<BootError>(outcome).text.empty());
  EXPECT_EQ(read_text(temp / "data"), "a file");
}

}  // namespace
}  // namespace vortan::desktop::boot
