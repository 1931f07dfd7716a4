// The local development chain for tests: anvil on a free port of 127.0.0.1 with the test market and
// USDG token deployed and the dev accounts funded, started through testnet/start the first time a
// test of the program asks for it, and stopped by its process id when the program exits (the
// launcher also stops it when this program dies, since it watches its standard input).
//
// Tests derive from DevChainTest, which puts the chain back to its freshly deployed state after
// every test. The chain is shared by the whole test program; DevChain is safe to use from several
// threads, each request being its own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vortan::test_support {

// A funded dev account: "0x" and 40 lowercase hex digits; "0x" and 64 hex digits. Public test
// keys of the dev chain's mnemonic, never real funds.
struct DevAccount {
  std::string address;
  std::string private_key;
};

// What testnet/start reports of a deployment. Addresses are "0x" and 40 lowercase hex digits.
struct Deployment {
  std::uint64_t chain_id = 0;
  std::string rpc_url;
  std::uint16_t port = 0;
  std::string market;
  std::string usdg;
  std::uint64_t start_block = 0;
  std::uint64_t genesis = 0;
  std::uint64_t period_len = 0;
  std::uint64_t window_len = 0;
  std::uint64_t retrieval_deadline = 0;
  std::uint64_t retrieval_cooldown = 0;
  std::string admin;  // the market's admin, allowed to use its test knobs; also accounts[0]
  std::vector<DevAccount> accounts;

  static Deployment from_json(const nlohmann::json& document);
};

// An error answer of the chain's JSON-RPC endpoint. For a reverted call `data` holds the revert
// data ("0x" and hex digits, the custom error's 4-byte selector first), else it is empty.
class RpcError : public std::runtime_error {
 public:
  RpcError(std::int64_t code, const std::string& message, std::string data);
  std::int64_t code() const noexcept { return code_; }
  const std::string& data() const noexcept { return data_; }

 private:
  std::int64_t code_;
  std::string data_;
};

class DevChain {
 public:
  // The program's chain, started on the first call. Throws std::runtime_error when the chain
  // cannot be started or deployed; a later call tries again.
  static DevChain& shared();

  ~DevChain();
  DevChain(const DevChain&) = delete;
  DevChain& operator=(const DevChain&) = delete;

  const Deployment& deployment() const noexcept { return deployment_; }

  // One JSON-RPC request; returns its "result". Throws RpcError for an error answer and
  // std::runtime_error when the endpoint cannot be reached or answers something else.
  nlohmann::json rpc(std::string_view method, nlohmann::json params = nlohmann::json::array()) const;

  // eth_call of `data` ("0x" hex calldata) to `to` at the latest block; returns the return data.
  std::string call(std::string_view to, std::string_view data) const;

  // Sends a transaction from a dev account (anvil holds their keys) and returns its receipt once
  // mined. Throws RpcError when the chain refuses it (a revert included).
  nlohmann::json send_transaction(std::string_view from, std::string_view to, std::string_view data) const;

  std::string snapshot() const;
  void revert(const std::string& snapshot_id) const;

  // Time moves only with blocks: these change the timestamp of the next block, mine() mines one.
  void increase_time(std::uint64_t seconds) const;
  void set_next_block_timestamp(std::uint64_t timestamp) const;
  void mine() const;
  std::uint64_t latest_timestamp() const;
  std::uint64_t block_number() const;

 private:
  struct Launcher;
  DevChain();

  std::unique_ptr<Launcher> launcher_;
  Deployment deployment_;
};

// Base of the tests that use the chain: each test starts from the state the deployment left.
class DevChainTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  DevChain& chain() const { return *chain_; }
  const Deployment& deployment() const { return chain_->deployment(); }

 private:
  DevChain* chain_ = nullptr;
  std::optional<std::string> snapshot_;
};

}  // namespace vortan::test_support
