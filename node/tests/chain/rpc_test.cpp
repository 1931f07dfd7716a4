// The chain client against endpoints that misbehave: a scripted JSON-RPC server on 127.0.0.1 that
// answers what each test says (error objects, huge quantities, a mined reverted transaction, a
// reply that never comes), and a port where nothing listens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"
#include "chain/adapter.hpp"
#include "chain/rpc_values.hpp"
#include "chain/transaction.hpp"
#include "support/key_sender.hpp"
#include "support/scripted_rpc.hpp"

namespace vortan::chain {
namespace {

using nlohmann::json;
using test_support::ScriptedRpcServer;

constexpr std::string_view kTestKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

config::ChainConfig settings_for(std::string rpc_url) {
  config::ChainConfig settings;
  settings.rpc_url = std::move(rpc_url);
  settings.chain_id = 412346;
  settings.market = *Address::parse("0x5fbdb2315678afecb367f032d93f642f64180aa3");
  settings.usdg = *Address::parse("0xe7f1725e7734ce288f8367e1bb143e90bb3f0512");
  return settings;
}

// The error a task fails with.
template <class T>
NodeError failure_of(runtime::Task<T> task) {
  try {
    runtime::block_on(std::move(task));
  } catch (const NodeError& error) {
    return error;
  }
  throw std::runtime_error("the task did not fail");
}

std::string result_for(const json& request, const std::string& method, const json& value) {
  EXPECT_EQ(request.at("method"), method);
  return ScriptedRpcServer::result(request, value);
}

TEST(ConnectProvider, RefusesWhatIsNotAnHttpUrl) {
  struct Case {
    std::string_view url;
    std::string_view text;
  };
  const Case cases[] = {
      {"localhost:8545", "Invalid RPC URL: the scheme must be http or https."},
      {"127.0.0.1:8545", "Invalid RPC URL: relative URL without a base."},
      {"ws://127.0.0.1:8545", "Invalid RPC URL: the scheme must be http or https."},
      {"http://", "Invalid RPC URL: empty host."},
  };
  for (const auto& c : cases) {
    try {
      connect_provider(settings_for(std::string(c.url)));
      ADD_FAILURE() << c.url;
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Config) << c.url;
      EXPECT_EQ(error.text(), c.text) << c.url;
    }
  }
}

TEST(ConnectProvider, AcceptsADeadEndpointWhoseReadsThenFailWithoutShowingThePath) {
  // Port 9 (discard) has no listener here; the path and query stand for an API key.
  const auto client = connect_provider(settings_for("http://127.0.0.1:9/v3/SECRETKEY?key=SECRET"));
  const auto error = failure_of(client.block_number());
  EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
  EXPECT_EQ(error.text().rfind("Cannot reach the chain endpoint http://127.0.0.1:9: ", 0), 0u) << error.text();
  EXPECT_EQ(error.text().find("SECRET"), std::string::npos);
  EXPECT_EQ(failure_of(client.gas_price()).kind(), NodeError::Kind::Chain);
}

// The endpoint's login in the URL goes as HTTP Basic authorization on every request (user name and
// password percent-decoded first), and never into an error text: those name the origin alone.
TEST(RpcClient, CredentialsInTheUrlAreSentAsBasicAuthorizationAndNeverShown) {
  ScriptedRpcServer server([](const json& request) { return ScriptedRpcServer::error(request, -32000, "nope"); });
  const std::string with_login = "http://alice:p%40ss%3Aw0rd@127.0.0.1:" + server.url().substr(17);
  const auto client = connect_provider(settings_for(with_login));
  const auto refused = failure_of(client.block_number());
  EXPECT_EQ(failure_of(client.gas_price()).kind(), NodeError::Kind::Chain);
  // base64 of "alice:p@ss:w0rd".
  EXPECT_EQ(server.authorizations(),
            (std::vector<std::string>{"Basic YWxpY2U6cEBzczp3MHJk", "Basic YWxpY2U6cEBzczp3MHJk"}));

  const auto dead = connect_provider(settings_for("https://bob:hunter2@127.0.0.1:9/rpc"));
  for (const auto& error : {refused, failure_of(dead.block_number())}) {
    EXPECT_EQ(error.display().find("alice"), std::string::npos) << error.display();
    EXPECT_EQ(error.display().find("p%40ss"), std::string::npos) << error.display();
    EXPECT_EQ(error.display().find("hunter2"), std::string::npos) << error.display();
    EXPECT_EQ(error.display().find("bob"), std::string::npos) << error.display();
  }

  ScriptedRpcServer plain([](const json& request) { return ScriptedRpcServer::result(request, "0x1"); });
  runtime::block_on(connect_provider(settings_for(plain.url())).block_number());
  EXPECT_EQ(plain.authorizations(), (std::vector<std::string>{""})) << "no header without a login";
}

TEST(RpcClient, QuantitiesBeyond64And128BitsComeBackExact) {
  ScriptedRpcServer server([](const json& request) {
    if (request.at("method") == "eth_gasPrice") return ScriptedRpcServer::result(request, "0x1000000000000002a");
    return result_for(request, "eth_getBalance", "0x100000000000000000000000000000007");
  });
  const auto client = connect_provider(settings_for(server.url()));
  EXPECT_EQ(runtime::block_on(client.gas_price()), (U128(1) << 64) + 42);
  EXPECT_EQ(runtime::block_on(client.eth_balance(Address{})), (U256(1) << 128) + 7);
}

TEST(RpcClient, AnErrorObjectIsAChainErrorWithItsText) {
  ScriptedRpcServer server([](const json& request) {
    return ScriptedRpcServer::error(request, -32000, "insufficient funds for gas * price + value");
  });
  const auto client = connect_provider(settings_for(server.url()));
  const auto error = failure_of(client.estimate_gas(Address{}, Address{}, 0, {}));
  EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
  EXPECT_EQ(error.display(), "chain: insufficient funds for gas * price + value");
}

TEST(RpcClient, AReplyThatNeverComesIsATimeOut) {
  ScriptedRpcServer server([](const json&) { return std::nullopt; });
  const auto client = connect_provider(settings_for(server.url()), RpcOptions{std::chrono::milliseconds(200)});
  const auto started = std::chrono::steady_clock::now();
  const auto error = failure_of(client.block_number());
  EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
  const auto port = server.url().substr(std::string("http://127.0.0.1:").size(), 5);
  EXPECT_EQ(error.text(), "The chain endpoint http://127.0.0.1:" + port.substr(0, port.find('/')) +
                              " did not answer within 200 ms.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

runtime::Task<bool> first_is_the_read(const ChainClient& client) {
  const runtime::SystemClock clock;
  auto read = client.block_number();
  auto sleep = clock.sleep(std::chrono::milliseconds(50));
  const auto outcome = co_await runtime::race(std::move(read), std::move(sleep));
  co_return outcome.index() == 0;
}

TEST(RpcClient, ACancelledRequestEndsAtOnce) {
  ScriptedRpcServer server([](const json&) { return std::nullopt; });
  const auto client = connect_provider(settings_for(server.url()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime::block_on(first_is_the_read(client)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(RpcClient, RequestsReuseTheKeptAliveConnection) {
  ScriptedRpcServer server([](const json& request) { return ScriptedRpcServer::result(request, "0x10"); });
  const auto client = connect_provider(settings_for(server.url()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runtime::block_on(client.block_number()), 16u);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"eth_blockNumber", "eth_blockNumber", "eth_blockNumber"}));
}

TEST(RpcClient, AnUnknownBlockIsNotFound) {
  ScriptedRpcServer server([](const json& request) {
    EXPECT_EQ(request.at("params"), json::array({"0x5", false}));
    return result_for(request, "eth_getBlockByNumber", nullptr);
  });
  const auto client = connect_provider(settings_for(server.url()));
  EXPECT_EQ(failure_of(client.block_time(5)).display(), "chain: Block 5 not found.");
}

TEST(ChainClient, WithoutASenderWritesAreRefusedBeforeAnyRequest) {
  ScriptedRpcServer server([](const json& request) { return ScriptedRpcServer::result(request, "0x0"); });
  const auto client = connect_provider(settings_for(server.url()));
  const std::string text = "No wallet to sign the transaction: create, import or connect one first.";
  for (const auto& error : {failure_of(client.send_call(calls::withdraw_offer())),
                            failure_of(client.submit_call(calls::withdraw_offer())), failure_of(client.ensure_allowance(1))}) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Coded);
    EXPECT_EQ(error.code(), ErrorCode::Locked);
    EXPECT_EQ(error.text(), text);
  }
  EXPECT_FALSE(runtime::block_on(client.confirms_in_browser()));
  const ChainAdapter adapter{client, db::Pool("unused.db"), std::make_shared<runtime::SystemClock>()};
  try {
    adapter.sender_address();
    ADD_FAILURE() << "an adapter without a sender has an address";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.code(), ErrorCode::Locked);
  }
  EXPECT_TRUE(server.methods().empty());
}

// The node's own sender while there is no wallet: attached, but speaking for the zero address.
class NobodysSender final : public WalletSender {
 public:
  Address address() const override { return Address{}; }
  runtime::Task<Receipt> send_and_wait(Address, Bytes, U256) const override {
    throw NodeError::coded("The wallet is locked or not connected.", ErrorCode::Locked);
    co_return Receipt{};
  }
  runtime::Task<Hash> send(Address, Bytes, U256) const override {
    throw NodeError::coded("The wallet is locked or not connected.", ErrorCode::Locked);
    co_return Hash{};
  }
  runtime::Task<bool> confirms_in_browser() const override { co_return false; }
};

TEST(ChainClient, ASenderOfNoWalletCountsAsNoSender) {
  ScriptedRpcServer server([](const json& request) { return ScriptedRpcServer::result(request, "0x0"); });
  const auto client = connect_provider(settings_for(server.url())).with_sender(std::make_shared<NobodysSender>());
  for (const auto& error : {failure_of(client.send_call(calls::withdraw_offer())), failure_of(client.ensure_allowance(1))}) {
    EXPECT_EQ(error.code(), ErrorCode::Locked);
    EXPECT_EQ(error.text(), "No wallet to sign the transaction: create, import or connect one first.");
  }
  const ChainAdapter adapter{client, db::Pool("unused.db"), std::make_shared<runtime::SystemClock>()};
  try {
    adapter.sender_address();
    ADD_FAILURE() << "the zero address was taken for a wallet";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.text(), "No wallet to sign the transaction: create, import or connect one first.");
  }
  EXPECT_TRUE(server.methods().empty()) << "nothing is read for the zero address";
}

TEST(WalletSender, SignMessageIsRefusedUnlessASenderSignsItself) {
  const test_support::KeySender sender("http://127.0.0.1:9", kTestKey);
  const auto error = failure_of(sender.sign_message("vortan-read:0xabc:1"));
  EXPECT_EQ(error.code(), ErrorCode::NotReady);
  EXPECT_EQ(error.text(), "This wallet cannot sign messages.");
}

// An endpoint that takes one transaction and mines it with the given status after one empty poll.
class MiningEndpoint {
 public:
  explicit MiningEndpoint(std::string status)
      : status_(std::move(status)), server_([this](const json& request) { return answer(request); }) {}

  std::string url() const { return server_.url(); }
  std::string hash() const {
    std::lock_guard lock(mutex_);
    return hash_;
  }

 private:
  std::string answer(const json& request) {
    const auto& method = request.at("method").get_ref<const std::string&>();
    if (method == "eth_chainId") return ScriptedRpcServer::result(request, "0x64aba");
    if (method == "eth_estimateGas") return ScriptedRpcServer::result(request, "0x5208");
    if (method == "eth_getBlockByNumber") return ScriptedRpcServer::result(request, {{"baseFeePerGas", "0x3b9aca00"}});
    if (method == "eth_maxPriorityFeePerGas") return ScriptedRpcServer::result(request, "0x1");
    if (method == "eth_getTransactionCount") return ScriptedRpcServer::result(request, "0x7");
    // Each endpoint is a chain of its own: what the key sent to an earlier one is unknown here.
    if (method == "eth_getTransactionByHash") return ScriptedRpcServer::result(request, nullptr);
    std::lock_guard lock(mutex_);
    if (method == "eth_sendRawTransaction") {
      const auto raw = *hex::decode(request.at("params").at(0).get<std::string>());
      hash_ = hash_text(transaction_hash(raw));
      return ScriptedRpcServer::result(request, hash_);
    }
    EXPECT_EQ(method, "eth_getTransactionReceipt");
    if (++polls_ == 1) return ScriptedRpcServer::result(request, nullptr);
    const json receipt = {{"transactionHash", hash_},
                          {"blockNumber", "0x10"},
                          {"blockHash", "0x" + std::string(64, '1')},
                          {"from", "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"},
                          {"to", "0x5fbdb2315678afecb367f032d93f642f64180aa3"},
                          {"status", status_},
                          {"gasUsed", "0x5208"},
                          {"cumulativeGasUsed", "0x5208"},
                          {"effectiveGasPrice", "0x3b9aca01"},
                          {"logs", json::array()}};
    return ScriptedRpcServer::result(request, receipt);
  }

  std::string status_;
  mutable std::mutex mutex_;  // guards the members below
  std::string hash_;
  int polls_ = 0;
  ScriptedRpcServer server_;
};

const SigningOptions kFastPolls{std::chrono::milliseconds(10)};

TEST(SendAndConfirm, AMinedRevertedTransactionFailsNamingItsHash) {
  MiningEndpoint endpoint("0x0");
  const auto client = connect_provider(settings_for(endpoint.url()))
                          .with_sender(std::make_shared<test_support::KeySender>(endpoint.url(), kTestKey, kFastPolls));
  const auto error = failure_of(client.send_call(calls::cancel_order(7)));
  ASSERT_EQ(endpoint.hash().size(), 66u);
  EXPECT_EQ(error.display(), "chain: The transaction was reverted (" + endpoint.hash() + ").");
}

TEST(SendAndConfirm, TheSameTransactionSentWithoutWaitingSucceedsWithItsHash) {
  MiningEndpoint endpoint("0x0");
  const auto client = connect_provider(settings_for(endpoint.url()))
                          .with_sender(std::make_shared<test_support::KeySender>(endpoint.url(), kTestKey, kFastPolls));
  const auto hash = runtime::block_on(client.submit_call(calls::cancel_order(7)));
  EXPECT_EQ(hash, endpoint.hash());
  EXPECT_EQ(hash.size(), 66u);
  EXPECT_EQ(hash, hex::encode_prefixed(*hex::decode(hash)));  // lower case
}

TEST(SendAndConfirm, ASuccessfulTransactionReturnsItsReceiptAfterPolling) {
  MiningEndpoint endpoint("0x1");
  const auto client = connect_provider(settings_for(endpoint.url()))
                          .with_sender(std::make_shared<test_support::KeySender>(endpoint.url(), kTestKey, kFastPolls));
  const auto receipt = runtime::block_on(client.send_call(calls::cancel_order(7)));
  EXPECT_EQ(hash_text(receipt.transaction_hash), endpoint.hash());
  EXPECT_TRUE(receipt.succeeded());
  EXPECT_EQ(receipt.block_number, 16u);
  EXPECT_EQ(receipt.gas_used, 21000u);
  EXPECT_EQ(receipt.effective_gas_price, U256(1'000'000'001));
}

TEST(RpcValues, QuantitiesAreCheckedForFormAndWidth) {
  EXPECT_EQ(rpc_values::read_u64("0x0", "n"), 0u);
  EXPECT_EQ(rpc_values::read_u64("0x00ff", "n"), 255u);
  EXPECT_EQ(rpc_values::read_u64("0xffffffffffffffff", "n"), ~std::uint64_t{0});
  EXPECT_EQ(rpc_values::read_u256("0x" + std::string(64, 'f'), "n"), kMaxU256);
  for (const json& bad : {json("0x10000000000000000"), json("0x"), json("12"), json("0xg"), json(12)}) {
    EXPECT_THROW(rpc_values::read_u64(bad, "n"), NodeError) << bad.dump();
  }
  EXPECT_EQ(rpc_values::quantity(U256(0)), "0x0");
  EXPECT_EQ(rpc_values::quantity(kMaxU256), "0x" + std::string(64, 'f'));
}

}  // namespace
}  // namespace vortan::chain
