// Sending with a key the node holds, against the dev chain: a transaction that is dropped or never
// mined ends its wait with the hash in the error and leaves the next send the right nonce, an
// endpoint whose pending count lags never makes two sends share a nonce, and an endpoint that
// serves another chain than the configured one gets nothing signed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "chain/calls.hpp"
#include "chain/rpc_values.hpp"
#include "support/dev_chain.hpp"
#include "support/http_server.hpp"
#include "support/key_sender.hpp"

namespace vortan::chain {
namespace {

using nlohmann::json;
using test_support::DevChainTest;
using test_support::KeySender;

constexpr std::size_t kSendingAccount = 5;

class SigningOnDevChain : public DevChainTest {
 protected:
  void TearDown() override {
    chain().rpc("evm_setAutomine", json::array({true}));
    DevChainTest::TearDown();
  }

  Address account() const { return *Address::parse(deployment().accounts.at(kSendingAccount).address); }

  KeySender sender(std::string rpc_url, SigningOptions options) const {
    return KeySender(std::move(rpc_url), deployment().accounts.at(kSendingAccount).private_key, options);
  }

  std::uint64_t count(const char* block) const {
    const auto& address = deployment().accounts.at(kSendingAccount).address;
    return rpc_values::read_u64(chain().rpc("eth_getTransactionCount", json::array({address, block})), "count");
  }

  std::uint64_t nonce_of(const Hash& hash) const {
    const auto transaction = chain().rpc("eth_getTransactionByHash", json::array({hash_text(hash)}));
    return rpc_values::read_u64(transaction.at("nonce"), "nonce");
  }

  // The hashes in the dev chain's pool, waiting up to five seconds for `wanted` of them.
  std::vector<std::string> pooled(std::size_t wanted) const {
    std::vector<std::string> hashes;
    for (int tries = 0; tries < 500; ++tries) {
      const auto block = chain().rpc("eth_getBlockByNumber", json::array({"pending", false}));
      hashes = block.at("transactions").get<std::vector<std::string>>();
      if (hashes.size() >= wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return hashes;
  }

  TokenCall mint(std::uint64_t amount) const { return calls::mint(account(), amount); }
  Address usdg() const { return *Address::parse(deployment().usdg); }
};

TEST_F(SigningOnDevChain, ATransactionNotMinedInTimeEndsItsWaitWithItsHashAndTheNextSendFillsItsPlace) {
  struct Case {
    const char* name;
    bool dropped;
    std::string ending;  // after "The transaction 0x…"
    std::uint64_t next_nonce_after;  // the next send's nonce, counted from the first one's
  };
  const std::vector<Case> cases = {
      {"dropped by the endpoint", true, " was dropped by the chain endpoint within 1.5 s.", 0},
      {"left in the pool", false, " was not mined within 1.5 s.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto snapshot = chain().snapshot();
    chain().rpc("evm_setAutomine", json::array({false}));
    const auto first_nonce = count("pending");
    SigningOptions options{std::chrono::milliseconds(20)};
    options.confirm_timeout = std::chrono::milliseconds(1500);

    runtime::Runtime runtime(2);
    const auto waiting = sender(deployment().rpc_url, options);
    auto wait = boost::asio::co_spawn(runtime.executor(), waiting.send_and_wait(usdg(), mint(7).calldata, 0),
                                      boost::asio::use_future);
    const auto hashes = pooled(1);
    ASSERT_EQ(hashes.size(), 1u);
    if (c.dropped) chain().rpc("anvil_dropTransaction", json::array({hashes[0]}));
    try {
      wait.get();
      ADD_FAILURE() << "the wait ended with a receipt";
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
      EXPECT_EQ(error.text(), "The transaction " + hashes[0] + c.ending);
    }

    chain().rpc("evm_setAutomine", json::array({true}));
    const auto next = runtime::block_on(sender(deployment().rpc_url, options).send_and_wait(usdg(), mint(9).calldata, 0));
    EXPECT_TRUE(next.succeeded());
    EXPECT_EQ(nonce_of(next.transaction_hash), first_nonce + c.next_nonce_after);
    EXPECT_EQ(count("latest"), first_nonce + c.next_nonce_after + 1);
    chain().revert(snapshot);
  }
}

// A chain that mines each transaction as it comes is seen to have mined it by the first quick looks,
// never a poll interval later, even with other accounts sending at the same time: a provider's
// match of a slot waits on receipts in a row while the other providers send theirs. The interval is
// a minute here, so that a look that waited for it stands apart from any busy machine's slowness.
TEST_F(SigningOnDevChain, ReceiptsOfAChainThatMinesAtOnceAreSeenWellWithinThePollInterval) {
  SigningOptions options;
  options.receipt_poll_interval = std::chrono::minutes(1);
  runtime::Runtime runtime(4);
  std::vector<KeySender> senders;
  for (std::size_t account = 5; account < 10; ++account) {
    senders.emplace_back(deployment().rpc_url, deployment().accounts.at(account).private_key, options);
  }
  constexpr int kRounds = 3;
  std::vector<std::chrono::steady_clock::duration> longest(senders.size());
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        const auto started = std::chrono::steady_clock::now();
        const auto receipt = runtime.block_on(senders[i].send_and_wait(usdg(), mint(3).calldata, 0));
        EXPECT_TRUE(receipt.succeeded());
        longest[i] = std::max(longest[i], std::chrono::steady_clock::now() - started);
      }
    });
  }
  threads.clear();
  for (std::size_t i = 0; i < senders.size(); ++i) {
    EXPECT_LT(longest[i], options.receipt_poll_interval / 4)
        << i << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(longest[i]).count() << " ms";
  }
}

// A JSON-RPC proxy in front of the dev chain that answers every pending transaction count of
// the sending account with the count it had when the proxy started, as a lagging endpoint
// behind a load balancer does.
class StaleCountProxy {
 public:
  StaleCountProxy(const test_support::DevChain& chain, std::string account, std::uint64_t stale)
      : server_([&chain, account = std::move(account), stale](const std::string&, const std::string& body) {
          const auto request = json::parse(body);
          json reply = {{"jsonrpc", "2.0"}, {"id", request.at("id")}};
          const auto& method = request.at("method");
          const auto params = request.value("params", json::array());
          if (method == "eth_getTransactionCount" && params.size() == 2 && params[1] == "pending" &&
              lower(params[0].get<std::string>()) == account) {
            reply["result"] = quantity(stale);
            return testing::HttpServer::body(reply.dump());
          }
          try {
            reply["result"] = chain.rpc(method.get<std::string>(), params);
          } catch (const test_support::RpcError& error) {
            reply["error"] = {{"code", error.code()}, {"message", error.what()}};
            if (!error.data().empty()) reply["error"]["data"] = error.data();
          }
          return testing::HttpServer::body(reply.dump());
        }) {}

  std::string url() const { return server_.url("/"); }

 private:
  static std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  static std::string quantity(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
  }

  testing::HttpServer server_;
};

TEST_F(SigningOnDevChain, TenConcurrentSendsThroughAnEndpointWithAStaleCountNeverShareANonce) {
  const auto before = count("latest");
  StaleCountProxy proxy(chain(), deployment().accounts.at(kSendingAccount).address, before);
  SigningOptions options{std::chrono::milliseconds(20)};
  options.confirm_timeout = std::chrono::seconds(20);

  runtime::Runtime runtime(4);
  std::vector<KeySender> senders;
  senders.reserve(10);
  std::vector<std::future<Receipt>> sends;
  for (unsigned i = 0; i < 10; ++i) {
    senders.push_back(sender(proxy.url(), options));
    sends.push_back(boost::asio::co_spawn(
        runtime.executor(), senders.back().send_and_wait(usdg(), mint(100 + i).calldata, 0), boost::asio::use_future));
  }
  std::set<std::uint64_t> nonces;
  for (auto& send : sends) {
    const auto receipt = send.get();
    EXPECT_TRUE(receipt.succeeded());
    nonces.insert(nonce_of(receipt.transaction_hash));
  }
  EXPECT_EQ(nonces.size(), 10u);
  ASSERT_FALSE(nonces.empty());
  EXPECT_EQ(*nonces.begin(), before);
  EXPECT_EQ(*nonces.rbegin(), before + 9);
  EXPECT_EQ(count("latest"), before + 10);
}

// An endpoint in front of the dev chain that reports another chain id (Arbitrum One's) than the one
// it serves, as a misconfigured or lying endpoint does; it records the methods it was asked.
class OtherChainProxy {
 public:
  explicit OtherChainProxy(const test_support::DevChain& chain)
      : server_([this, &chain](const std::string&, const std::string& body) {
          const auto request = json::parse(body);
          const auto method = request.at("method").get<std::string>();
          {
            std::lock_guard held(mutex_);
            methods_.push_back(method);
          }
          json reply = {{"jsonrpc", "2.0"}, {"id", request.at("id")}};
          if (method == "eth_chainId") {
            reply["result"] = "0xa4b1";
          } else {
            reply["result"] = chain.rpc(method, request.value("params", json::array()));
          }
          return testing::HttpServer::body(reply.dump());
        }) {}

  std::string url() const { return server_.url("/"); }
  std::vector<std::string> methods() const {
    std::lock_guard held(mutex_);
    return methods_;
  }

 private:
  mutable std::mutex mutex_;  // guards methods_
  std::vector<std::string> methods_;
  testing::HttpServer server_;
};

TEST_F(SigningOnDevChain, AnEndpointOfAnotherChainGetsNothingSigned) {
  OtherChainProxy proxy(chain());
  const auto before = count("latest");
  const std::vector<std::pair<const char*, bool>> sends = {{"send and wait", true}, {"send", false}};
  for (const auto& [name, wait] : sends) {
    const auto sending = sender(proxy.url(), SigningOptions{});
    try {
      if (wait) {
        runtime::block_on(sending.send_and_wait(usdg(), mint(5).calldata, 0));
      } else {
        runtime::block_on(sending.send(usdg(), mint(5).calldata, 0));
      }
      ADD_FAILURE() << name << ": the transaction was sent";
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Chain) << name;
      const auto origin = proxy.url().substr(0, proxy.url().size() - 1);
      EXPECT_EQ(error.text(), "The chain endpoint " + origin +
                                  " serves chain 42161, not the configured chain 412346: nothing was signed.")
          << name;
    }
  }
  EXPECT_EQ(proxy.methods(), (std::vector<std::string>{"eth_chainId", "eth_chainId"})) << "nothing asked after the id";
  EXPECT_EQ(count("latest"), before);
}

}  // namespace
}  // namespace vortan::chain
