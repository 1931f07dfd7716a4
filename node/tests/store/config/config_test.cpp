#include "store/config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/error.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::config {
namespace {

using testing::TempDir;

constexpr const char* kMarket = "0x1111111111111111111111111111111111111111";
constexpr const char* kUsdg = "0x2222222222222222222222222222222222222222";

std::string minimal_chain(std::string_view extra = "") {
  return std::string(R"("chain":{"rpc_url":"http://127.0.0.1:8545","chain_id":412346,"market":")") + kMarket +
         R"(","usdg":")" + kUsdg + "\"" + std::string(extra) + "}";
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class ConfigFile : public ::testing::Test {
 protected:
  Config load(std::string_view text) {
    write(dir / "config.json", text);
    return Config::load(dir.path());
  }

  // The NodeError's kind and text of loading `text`.
  std::string failure(std::string_view text) {
    try {
      load(text);
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Config);
      return error.text();
    }
    return "loaded";
  }

  Config valid() { return load("{" + minimal_chain() + "}"); }

  TempDir dir;
};

TEST_F(ConfigFile, TheEndpointsPaceIsTheFilesElseTheChainsDefault) {
  struct Case {
    std::string chain;
    std::optional<std::uint64_t> stored;
    std::uint64_t pace;
    bool counts_calls = false;
  };
  const auto on_chain = [](std::string_view id, std::string_view extra = "") {
    auto text = minimal_chain(extra);
    text.replace(text.find("412346"), 6, id);
    return text;
  };
  const Case cases[] = {
      {minimal_chain(), std::nullopt, 0},
      {on_chain("421614"), std::nullopt, config::kPublicRequestsPerSecond},
      {on_chain("421614", R"(,"requests_per_s":25)"), 25, 25},
      {on_chain("421614", R"(,"requests_per_s":0)"), 0, 0},
      {minimal_chain(R"(,"requests_per_s":10)"), 10, 10},
      {on_chain("421614", R"(,"requests_per_s":40,"rate_counts_calls":true)"), 40, 40, true},
      {minimal_chain(R"(,"rate_counts_calls":false)"), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const Config config = load("{" + c.chain + "}");
    EXPECT_EQ(config.chain.requests_per_s, c.stored) << c.chain;
    EXPECT_EQ(config.chain.rate_counts_calls, c.counts_calls) << c.chain;
    EXPECT_EQ(config::requests_per_s(config.chain), c.pace) << c.chain;
    config.save();
    EXPECT_EQ(Config::load(dir.path()), config) << c.chain;
  }
}

TEST_F(ConfigFile, AMinimalFileLoadsWithEveryDefault) {
  const Config config = valid();
  EXPECT_EQ(config.chain.rpc_url, "http://127.0.0.1:8545");
  EXPECT_EQ(config.chain.chain_id, 412346u);
  EXPECT_EQ(config.chain.market.text(), kMarket);
  EXPECT_EQ(config.chain.usdg.text(), kUsdg);
  EXPECT_FALSE(config.chain.rwa.has_value());
  EXPECT_EQ(config.chain.start_block, 0u);
  EXPECT_EQ(config.chain.poll_ms, 1000u);
  EXPECT_FALSE(config.roles.renter);
  EXPECT_FALSE(config.roles.provider);
  EXPECT_FALSE(config.provider.has_value());
  EXPECT_FALSE(config.network.relays_url.has_value());
  EXPECT_EQ(config.network.iroh_port, 0);
  EXPECT_EQ(config.prover.mode, ProverMode::Mock);
  EXPECT_EQ(config.prover.binary, "vortan-prover");
  EXPECT_EQ(config.prover.wsl_distro, "Ubuntu-24.04");
  EXPECT_TRUE(config.prover.prefix.empty());
  EXPECT_EQ(config.control_port, 0);
  EXPECT_EQ(config.web_url, "http://localhost:5173");
  EXPECT_EQ(config.data_dir, dir.path());
}

TEST_F(ConfigFile, RolesAbsentMeansNeitherAndPresentWithoutRenterMeansRenter) {
  struct Case {
    const char* roles;
    bool renter;
    bool provider;
  };
  const Case cases[] = {
      {"", false, false},
      {R"(,"roles":{})", true, false},
      {R"(,"roles":{"provider":false})", true, false},
      {R"(,"roles":{"renter":false})", false, false},
  };
  for (const auto& c : cases) {
    const Config config = load("{" + minimal_chain() + c.roles + "}");
    EXPECT_EQ(config.roles.renter, c.renter) << c.roles;
    EXPECT_EQ(config.roles.provider, c.provider) << c.roles;
  }
}

TEST_F(ConfigFile, ReadingFailuresNameTheProblemAndItsPlace) {
  struct Case {
    std::string text;
    std::string token;  // the place reported is the end of this token's last occurrence
    std::string problem;
  };
  const Case cases[] = {
      {"{}", "}", "missing field `chain`"},
      {R"({"chain":{}})", "{}", "missing field `rpc_url`"},
      {"{" + minimal_chain() + R"(,"prover":{"mode":"Mock"}})", R"("Mock")",
       "unknown variant `Mock`, expected one of `native`, `wsl`, `mock`"},
      {"{" + minimal_chain() + R"(,"control_port":65536})", "65536", "invalid value: integer `65536`, expected u16"},
      {"{" + minimal_chain() + R"(,"control_port":-1})", "-1", "invalid value: integer `-1`, expected u16"},
      {"{" + minimal_chain() + R"(,"network":{"iroh_port":"1"}})", R"("1")",
       "invalid type: string \"1\", expected u16"},
      {"{" + minimal_chain() + R"(,"roles":{"renter":null}})", "null", "invalid type: null, expected a boolean"},
      {"{\n  " + minimal_chain() + ",\n  \"web_url\": 5\n}", "5", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto end = c.text.rfind(c.token) + c.token.size();
    const auto line_start = c.text.rfind('\n', end - 1);
    const auto line = 1 + std::count(c.text.begin(), c.text.begin() + static_cast<std::ptrdiff_t>(end), '\n');
    const auto column = line_start == std::string::npos ? end : end - line_start - 1;
    EXPECT_EQ(failure(c.text), "config.json is invalid: " + c.problem + " at line " + std::to_string(line) +
                                   " column " + std::to_string(column) + ".")
        << c.text;
  }
  EXPECT_TRUE(failure("not json").starts_with("config.json is invalid: syntax error while parsing value"));
  EXPECT_EQ(load("{" + minimal_chain() + R"(,"control_port":65535,"network":{"iroh_port":0}})").control_port, 65535);
}

TEST_F(ConfigFile, AddressesAreReadInEitherCaseWithOrWithoutPrefix) {
  const std::string digits = "aBcDeF0123456789abcdef0123456789ABCDEF01";
  for (const std::string_view prefix : {"0x", "0X", ""}) {
    const Config config = load("{" + minimal_chain(R"(,"rwa":")" + std::string(prefix) + digits + "\"") + "}");
    ASSERT_TRUE(config.chain.rwa.has_value()) << prefix;
    EXPECT_EQ(config.chain.rwa->text(), "0xabcdef0123456789abcdef0123456789abcdef01");
  }
  for (const std::string& bad : {digits.substr(1), digits + "0", "0x" + digits.substr(1) + "g"}) {
    const std::string message = failure("{" + minimal_chain(R"(,"rwa":")" + bad + "\"") + "}");
    EXPECT_TRUE(message.starts_with("config.json is invalid: invalid value: string \"" + bad +
                                    "\", expected an address of 40 hexadecimal digits at line 1"))
        << message;
  }
}

TEST_F(ConfigFile, ValidationChecksInOrder) {
  struct Case {
    std::function<void(Config&)> change;
    const char* message;
  };
  const auto zero = hex::Address{};
  const Case cases[] = {
      {[](Config& c) { c.chain.rpc_url = "   "; }, "The chain RPC URL (chain.rpc_url) is empty."},
      {[&](Config& c) {
         c.chain.rpc_url = "";
         c.chain.market = zero;
       },
       "The chain RPC URL (chain.rpc_url) is empty."},
      {[&](Config& c) {
         c.chain.rpc_url = "https://:secret@rpc.example/";
         c.chain.market = zero;
       },
       "The contract addresses are missing."},
      {[&](Config& c) { c.chain.market = zero; }, "The contract addresses are missing."},
      {[&](Config& c) {
         c.chain.usdg = zero;
         c.roles.provider = true;
       },
       "The contract addresses are missing."},
      {[](Config& c) { c.roles.provider = true; }, "Hosting is enabled but the provider settings are missing."},
      {[](Config& c) { c.provider = ProviderConfig{"/srv", 0}; },
       "The provider capacity (provider.capacity_bytes) must be greater than 0."},
      {[](Config& c) { c.network.relays_url = "ftp://relays.example/list.json"; },
       "The relay list URL (network.relays_url) must be an http(s) URL, not \"ftp://relays.example/list.json\"."},
      {[](Config& c) { c.network.relays_url = "http://"; },
       "The relay list URL (network.relays_url) must be an http(s) URL, not \"http://\"."},
      {[](Config& c) { c.network.relays_url = ""; },
       "The relay list URL (network.relays_url) must be an http(s) URL, not \"\"."},
      {[](Config& c) { c.network.relays_url = "relays.example/list.json"; },
       "The relay list URL (network.relays_url) must be an http(s) URL, not \"relays.example/list.json\"."},
  };
  for (const auto& c : cases) {
    Config config = valid();
    c.change(config);
    try {
      config.validate();
      ADD_FAILURE() << "validated: " << c.message;
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Config);
      EXPECT_EQ(error.text(), c.message);
    }
  }
  Config passes = valid();
  passes.network.relays_url = "HTTPS://Relays.Example/list.json";
  passes.provider = ProviderConfig{"/srv", 1};
  EXPECT_NO_THROW(passes.validate());
  // Credentials in the RPC URL are the endpoint's own login, sent as HTTP Basic authorization.
  for (const char* url : {"https://user:pass@rpc.example/", " http://user@rpc.example:8545 "}) {
    passes.chain.rpc_url = url;
    EXPECT_NO_THROW(passes.validate()) << url;
  }
  // A text that is no URL is left for the chain client to refuse with the parser's reason.
  passes.chain.rpc_url = "user:pass@ rpc.example";
  EXPECT_NO_THROW(passes.validate());
}

TEST_F(ConfigFile, LoadValidatesAndReportsTheSentenceAlone) {
  EXPECT_EQ(failure(R"({"chain":{"rpc_url":"","chain_id":1,"market":"0x0000000000000000000000000000000000000000",)"
                    R"("usdg":"0x0000000000000000000000000000000000000000"}})"),
            "The chain RPC URL (chain.rpc_url) is empty.");
  EXPECT_EQ(failure("{" + minimal_chain() + R"(,"roles":{"provider":true},"provider":null})"),
            "Hosting is enabled but the provider settings are missing.");
}

TEST_F(ConfigFile, AFileThatCannotBeReadIsNamed) {
  const auto path = dir / "config.json";
  auto load_error = [&] {
    try {
      Config::load(dir.path());
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Config);
      return error.text();
    }
    return std::string("loaded");
  };
  EXPECT_EQ(load_error(), "Cannot read " + path.string() + ": No such file or directory.");
  write(path, "{\"chain\":\"\xff\"}");
  EXPECT_EQ(load_error(), "Cannot read " + path.string() + ": stream did not contain valid UTF-8.");
}

TEST_F(ConfigFile, SavedTextIsPrettyOrderedAndLoadsBackEqual) {
  Config config = valid();
  config.roles = {true, true};
  config.provider = ProviderConfig{"/srv/vortan shards", 1'000'000};
  config.network.iroh_port = 4919;
  config.prover.prefix = {"nice", "-n", "5"};
  config.chain.rwa = hex::Address::parse("0x3333333333333333333333333333333333333333");
  config.data_dir = dir / "nested" / "data";
  config.save();

  EXPECT_EQ(slurp(config.data_dir / "config.json"), R"({
  "chain": {
    "rpc_url": "http://127.0.0.1:8545",
    "chain_id": 412346,
    "market": "0x1111111111111111111111111111111111111111",
    "usdg": "0x2222222222222222222222222222222222222222",
    "rwa": "0x3333333333333333333333333333333333333333",
    "start_block": 0,
    "poll_ms": 1000
  },
  "roles": {
    "renter": true,
    "provider": true
  },
  "provider": {
    "storage_dir": "/srv/vortan shards",
    "capacity_bytes": 1000000
  },
  "network": {
    "relays_url": null,
    "iroh_port": 4919
  },
  "prover": {
    "mode": "mock",
    "binary": "vortan-prover",
    "wsl_distro": "Ubuntu-24.04",
    "prefix": [
      "nice",
      "-n",
      "5"
    ]
  },
  "control_port": 0,
  "web_url": "http://localhost:5173"
})");
  EXPECT_FALSE(std::filesystem::exists(config.data_dir / "config.json.tmp"));
  EXPECT_EQ(Config::load(config.data_dir), config);

  Config other_place = config;
  other_place.data_dir = dir / "elsewhere";
  other_place.save();
  EXPECT_EQ(Config::load(other_place.data_dir).data_dir, other_place.data_dir);
}

TEST_F(ConfigFile, AbsentValuesAreWrittenAsNullAndUnknownMembersDisappear) {
  Config config = load(R"({"future":1,)" + minimal_chain(R"(,"extra":{"a":[1]})") +
                       R"(,"prover":{"mode":"wsl","flag":true},"provider":null})");
  EXPECT_EQ(config.prover.mode, ProverMode::Wsl);
  config.save();
  const std::string saved = slurp(dir / "config.json");
  EXPECT_EQ(saved.find("future"), std::string::npos);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("flag"), std::string::npos);
  EXPECT_NE(saved.find(R"("rwa": null)"), std::string::npos);
  EXPECT_NE(saved.find(R"("provider": null)"), std::string::npos);
  EXPECT_NE(saved.find(R"("mode": "wsl")"), std::string::npos);
  EXPECT_EQ(saved.back(), '}');
}

TEST_F(ConfigFile, AFailedRenameLeavesTheTemporaryFileAndTheOldPlaceAlone) {
  Config config = valid();
  // A non-empty folder in the way of config.json cannot be replaced by a file.
  std::filesystem::remove(dir / "config.json");
  std::filesystem::create_directories(dir / "config.json" / "inside");
  try {
    config.save();
    FAIL() << "saved";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Io);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "config.json.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json" / "inside"));
}

TEST_F(ConfigFile, AnUncreatableDataDirectoryIsAnIoError) {
  write(dir / "file", "x");
  Config config = valid();
  config.data_dir = dir / "file" / "below";
  try {
    config.save();
    FAIL() << "saved";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Io);
  }
}

TEST(DbPath, IsNodeDbInTheDataDirectory) {
  Config config;
  config.data_dir = "/var/lib/vortan";
  EXPECT_EQ(db::db_path(config), std::filesystem::path("/var/lib/vortan/node.db"));
}

}  // namespace
}  // namespace vortan::config
