// The MetaMask sender against a scripted page (the browser opener answers at once through the
// bridge service) and a scripted JSON-RPC endpoint for the receipt polling: the texts of its
// requests, the checks on what the page posts, and the outcomes of the receipt wait.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/hex.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "chain/signing_key.hpp"
#include "features/metamask_bridge/sender.hpp"
#include "support/bridge_fixture.hpp"
#include "support/error_of.hpp"
#include "support/scripted_rpc.hpp"

namespace vortan::features::metamask_bridge {
namespace {

using nlohmann::json;
using test_support::ScriptedRpcServer;
using test_support::token_of;
using namespace std::chrono_literals;

// Drives MetaMaskSender through whole round trips and checks both ends: the request that reached
// the page and the value or error the caller gets. A SenderSetup ties one virtual clock to the
// bridge fixture, the page and the sender. A test first scripts the page's answer, then runs a
// send or sign call, whose request is recorded before the answer is delivered. Only calls that go
// on to wait for a receipt need a live RPC endpoint, so the others keep the default URL.
const std::string kSenderHash = "0x" + std::string(64, 'a');

// Fills all 32 secret bytes with one value, so each fill gives a repeatable key and two different
// fills stand for two different signers.
chain::SigningKey sender_test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(fill);
  return chain::SigningKey::from_secret(secret);
}

// A page that answers every session with the next scripted result and keeps the requests it saw.
class ScriptedPage {
 public:
  explicit ScriptedPage(BridgeService& bridge) : bridge_(bridge) {}
  // Must be called before the send or sign it is meant for. The result is captured by value
  // because the action runs later, when the sender opens the URL, while the page itself is
  // captured by pointer and has to outlive that call.
  void answer(test_support::ScriptedBrowser& browser, BridgeResult result) {
    browser.set_action([this, result](const std::string& url) {
      const auto token = token_of(url);
      {
        // The request is stored before the result is delivered, because delivery can finish the
        // sender's call and the test then reads last() straight away. The inner scope drops the
        // lock before calling back into the bridge. The session is dereferenced unchecked, so the
        // token must belong to an open session.
        std::lock_guard held(mutex_);
        requests_.push_back(*bridge_.page_session(token));
      }
      bridge_.deliver_result(token, result);
    });
  }
  // Returns a copy made under the lock. At least one session must have been answered, since back()
  // on an empty vector is undefined.
  BridgeRequest last() const {
    std::lock_guard held(mutex_);
    return requests_.back();
  }

 private:
  BridgeService& bridge_;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<BridgeRequest> requests_;
};

// Answers receipts with null `pending` times, then with `final_answer` (a receipt or an error).
class ReceiptEndpoint {
 public:
  // `fail` wins over everything else, and a missing status means null forever, whatever `pending`
  // says.
  ReceiptEndpoint(int pending, std::optional<std::string> status, bool fail = false)
      : server_([this, pending, status, fail](const json& request) -> std::optional<std::string> {
          // Counted before the comparison: with pending = 2, queries 1 and 2 get null and query 3
          // gets the receipt.
          ++queries_;
          if (fail) return ScriptedRpcServer::error(request, -32000, "header not found");
          if (queries_ <= pending || !status) return ScriptedRpcServer::result(request, nullptr);
          return ScriptedRpcServer::result(request, json{{"transactionHash", kSenderHash},
                                                         {"blockNumber", "0x10"},
                                                         {"blockHash", "0x" + std::string(64, '1')},
                                                         {"from", "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"},
                                                         {"to", "0x5fbdb2315678afecb367f032d93f642f64180aa3"},
                                                         {"status", *status},
                                                         {"gasUsed", "0x5208"},
                                                         {"cumulativeGasUsed", "0x5208"},
                                                         {"effectiveGasPrice", "0x3b9aca01"},
                                                         {"logs", json::array()}});
        }) {}
  std::string url() const { return server_.url(); }
  int queries() const { return queries_; }

 private:
  // Declared ahead of the server so that the counter exists before the handler can run and is
  // destroyed after the server. It is atomic because the handler and the test may touch it from
  // different threads.
  std::atomic<int> queries_{0};
  ScriptedRpcServer server_;
};

// Member order matters: the fixture is built from the clock, and the page binds to the fixture's
// bridge.
struct SenderSetup {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  test_support::BridgeFixture fixture{clock};
  ScriptedPage page{fixture.bridge()};
  // Written in capitals on purpose for the checks: the request is expected to carry the lowercase
  // form.
  chain::Address account = *chain::Address::parse("0x8BA1F109551BD432803012645AC136DDD64DBA72");

  // Reads `account` at the time of the call, so a test that needs another account assigns it
  // first. The chain id 412346 is the one the expected requests repeat.
  MetaMaskSender sender(const std::string& rpc_url = "http://127.0.0.1:9/rpc") {
    return MetaMaskSender(fixture.shared_bridge(), chain::RpcClient::open(rpc_url), 412346, account, clock);
  }
};

TEST(MetaMaskSender, WritesTheTransactionAsThePageSendsIt) {
  SenderSetup setup;
  auto sender = setup.sender();
  setup.page.answer(setup.fixture.browser(), TxHashResult{kSenderHash});
  const auto to = *chain::Address::parse("0x5FBDB2315678AFECB367F032D93F642F64180AA3");
  struct Case {
    chain::Bytes data;
    chain::U256 value;
    std::string data_text;
    std::string value_text;
  };
  // Data keeps every byte while the value is a hex quantity without leading zeros: the byte 0x00
  // stays "0x00", 16 becomes "0x10", and zero is "0x0" rather than "0x".
  const std::vector<Case> cases = {
      {{}, 0, "0x", "0x0"},
      {{0x01, 0xab}, chain::U256("1000000000000000000"), "0x01ab", "0xde0b6b3a7640000"},
      {{0x00}, 16, "0x00", "0x10"},
  };
  for (const auto& c : cases) {
    const auto hash = runtime::block_on(sender.send(to, c.data, c.value));
    EXPECT_EQ(hex::encode_prefixed(hash), kSenderHash);
    const auto request = std::get<TxRequest>(setup.page.last());
    EXPECT_EQ(request, (TxRequest{412346, "0x8ba1f109551bd432803012645ac136ddd64dba72",
                                  "0x5fbdb2315678afecb367f032d93f642f64180aa3", c.data_text, c.value_text}));
  }
  EXPECT_TRUE(runtime::block_on(sender.confirms_in_browser()));
}

TEST(MetaMaskSender, TakesOnlyA32ByteHashFromThePage) {
  SenderSetup setup;
  auto sender = setup.sender();
  const std::string digits(64, 'c');
  // The first three are accepted, with or without a prefix and in either case, and all come back
  // as lowercase with "0x". The rest have 63 digits, 65 digits, a non-hex letter, or a doubled
  // prefix. That last one still leaves 64 characters once one "0x" is removed, so a length check
  // alone would let it through. The AddressResult holds a well-formed hash but is the wrong kind
  // of result.
  const std::vector<std::pair<BridgeResult, std::optional<std::string>>> cases = {
      {TxHashResult{"0x" + digits}, std::nullopt},
      {TxHashResult{digits}, std::nullopt},
      {TxHashResult{"0X" + std::string(64, 'C')}, std::nullopt},
      {TxHashResult{"0x" + digits.substr(1)}, "The MetaMask bridge returned an invalid transaction hash."},
      {TxHashResult{"0x" + digits + "c"}, "The MetaMask bridge returned an invalid transaction hash."},
      {TxHashResult{"0x" + digits.substr(1) + "g"}, "The MetaMask bridge returned an invalid transaction hash."},
      {TxHashResult{"0x0x" + digits.substr(2)}, "The MetaMask bridge returned an invalid transaction hash."},
      {AddressResult{"0x" + digits}, "The MetaMask bridge returned no transaction hash."},
  };
  for (const auto& [result, failure] : cases) {
    setup.page.answer(setup.fixture.browser(), result);
    if (!failure) {
      EXPECT_EQ(hex::encode_prefixed(runtime::block_on(sender.send(chain::Address{}, {}, 0))), "0x" + digits);
      continue;
    }
    const auto error = test_support::error_of(sender.send(chain::Address{}, {}, 0));
    EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
    EXPECT_EQ(error.text(), *failure);
  }
}

TEST(MetaMaskSender, ReturnsOnlyASignatureOfTheConnectedAccount) {
  SenderSetup setup;
  const auto key = sender_test_key(7);
  // Has to precede setup.sender(), which hands the account to the sender; otherwise the good
  // signature would be refused as another account's.
  setup.account = key.address();
  auto sender = setup.sender();
  // The closing tag checks that the text reaches the request unescaped; escaping belongs to the
  // page rendering.
  const std::string message = "vortan-read:0xab:1700000000 </script>";
  const auto good = chain::signature_text(key.sign_digest(chain::personal_message_hash(message)));
  const auto other = chain::signature_text(sender_test_key(9).sign_digest(chain::personal_message_hash(message)));
  // Made by the right key over a different text, so it is well formed and fails only when checked
  // against the requested message.
  const auto other_message = chain::signature_text(key.sign_digest(chain::personal_message_hash("another")));
  setup.page.answer(setup.fixture.browser(), SignatureResult{good});
  EXPECT_EQ(runtime::block_on(sender.sign_message(message)), good);
  EXPECT_EQ(std::get<SignRequest>(setup.page.last()), (SignRequest{412346, key.address().text(), message}));
  const std::vector<std::pair<BridgeResult, std::string>> refused = {
      {SignatureResult{other}, std::string(kBadSignatureText)},
      {SignatureResult{other_message}, std::string(kBadSignatureText)},
      {SignatureResult{"0x12"}, std::string(kBadSignatureText)},
      {TxHashResult{kSenderHash}, "The MetaMask bridge returned no signature."},
  };
  for (const auto& [result, text] : refused) {
    setup.page.answer(setup.fixture.browser(), result);
    const auto error = test_support::error_of(sender.sign_message(message));
    EXPECT_EQ(error.kind(), NodeError::Kind::Chain);
    EXPECT_EQ(error.text(), text);
  }
}

TEST(MetaMaskSender, PassesTheBridgeErrorsOn) {
  SenderSetup setup;
  auto sender = setup.sender();
  setup.page.answer(setup.fixture.browser(), ErrorResult{"Cancelled by user"});
  // The page's error ends send_and_wait before any receipt query, so the default RPC URL is enough
  // here.
  const auto cancelled = test_support::error_of(sender.send_and_wait(chain::Address{}, {}, 0));
  EXPECT_EQ(cancelled.text(), "Cancelled by user");
  EXPECT_EQ(cancelled.code(), ErrorCode::Unauthorized);

  // Built directly and never started, unlike the fixture's bridge, so a request fails with
  // NotReady.
  auto not_running = std::make_shared<BridgeService>(std::make_shared<test_support::ScriptedBrowser>(), setup.clock);
  MetaMaskSender idle(not_running, chain::RpcClient::open("http://127.0.0.1:9/rpc"), 1, setup.account, setup.clock);
  const auto error = test_support::error_of(idle.sign_message("m"));
  EXPECT_EQ(error.text(), "The local MetaMask bridge is not running yet.");
  EXPECT_EQ(error.code(), ErrorCode::NotReady);
  // The answer does not depend on a running bridge.
  EXPECT_TRUE(runtime::block_on(idle.confirms_in_browser()));
}

// Checks the query count and the elapsed virtual time together, which pins both the interval and
// the limit.
TEST(MetaMaskSender, PollsTheReceiptEveryHalfSecond) {
  struct Case {
    std::string name;
    int pending;
    std::optional<std::string> status;
    bool fail;
    std::optional<std::string> error;  // none: the receipt comes back
    int queries;
    runtime::Duration waited;
  };
  // The first query goes out at once, so success at query 3 has waited twice: 2 × 500ms = 1000ms.
  // A revert or a failed query ends the wait after one query, with no retry. A timeout also waits
  // after its last query: 240 × 500ms = 120 s.
  const std::vector<Case> cases = {
      {"mined at the third query", 2, "0x1", false, std::nullopt, 3, 1000ms},
      {"reverted", 0, "0x0", false, "The transaction was reverted (" + kSenderHash + ").", 1, 0ms},
      {"query fails", 0, "0x1", true, "", 1, 0ms},
      {"never mined", 0, std::nullopt, false, "Timed out waiting for the transaction receipt.", 240, 120'000ms},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case so that the clock, the bridge and the query count carry nothing over.
    SenderSetup setup;
    ReceiptEndpoint endpoint(c.pending, c.status, c.fail);
    auto sender = setup.sender(endpoint.url());
    setup.page.answer(setup.fixture.browser(), TxHashResult{kSenderHash});
    const auto started = setup.clock->now_precise();
    if (!c.error) {
      const auto receipt = runtime::block_on(sender.send_and_wait(chain::Address{}, {}, 0));
      EXPECT_EQ(hex::encode_prefixed(receipt.transaction_hash), kSenderHash) << c.name;
    } else {
      const auto error = test_support::error_of(sender.send_and_wait(chain::Address{}, {}, 0));
      EXPECT_EQ(error.kind(), NodeError::Kind::Chain) << c.name;
      // An empty expectation asks only that the endpoint's own message appears somewhere in the
      // error, leaving the surrounding wording free.
      if (c.error->empty()) {
        EXPECT_NE(error.text().find("header not found"), std::string::npos) << error.text();
      } else {
        EXPECT_EQ(error.text(), *c.error) << c.name;
      }
    }
    EXPECT_EQ(endpoint.queries(), c.queries) << c.name;
    // Exact equality works because the time is read from the virtual clock the sender was given.
    EXPECT_EQ(setup.clock->now_precise() - started, c.waited) << c.name;
  }
}

}  // namespace
}  // namespace vortan::features::metamask_bridge
