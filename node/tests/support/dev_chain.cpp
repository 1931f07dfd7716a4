/*
 * Runs one development chain per test program and talks to it over JSON-RPC. The launcher child
 * prints one line of JSON, from which the deployment and the port are read; after that every chain
 * method goes through rpc, which opens a new connection, posts the request and unwraps the answer.
 * A request shares only the id counter and the fixed deployment with other threads. The test base
 * takes a snapshot before each test and reverts to it afterwards, so tests that use the chain must
 * not overlap.
 */
#include "support/dev_chain.hpp"
#include "support/paths.hpp"
#include "test_support/process.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace vortan::test_support {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A cold start compiles the contracts first, which takes seconds on a small machine.
constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kReceiptTimeout = std::chrono::seconds(10);
constexpr int kSocketTimeoutSeconds = 30;

std::uint16_t port_of(const std::string& rpc_url) {
  const auto colon = rpc_url.rfind(':');
  std::uint16_t port = 0;
  const char* first = rpc_url.data() + colon + 1;
  const char* last = rpc_url.data() + rpc_url.size();
  if (colon == std::string::npos || std::from_chars(first, last, port).ptr != last || port == 0) {
    throw std::runtime_error("the dev chain's RPC URL has no port: " + rpc_url);
  }
  return port;
}

// The body of an HTTP/1.1 answer, plain or chunked.
std::string http_body(const std::string& response) {
  const auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos || response.compare(0, 12, "HTTP/1.1 200") != 0) {
    throw std::runtime_error("the dev chain answered: " + response.substr(0, response.find("\r\n")));
  }
  // Header names are case-insensitive, so a lowered copy of the head is searched and the body
  // keeps its case.
  std::string head = response.substr(0, head_end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = response.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") == std::string::npos) return body;

  // Each chunk is a hex size line, that many bytes and a line end. For "4\r\nabcd\r\n0\r\n\r\n"
  // the first size line ends at 1, the data starts at 3 and the next size line at 1 + 2 + 4 + 2 =
  // 9, where size 0 ends the loop. An answer cut short runs out of line ends and throws.
  std::string joined;
  std::size_t at = 0;
  while (true) {
    const auto line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) throw std::runtime_error("the dev chain sent a broken chunked answer");
    const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
    if (size == 0) return joined;
    joined.append(body, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

std::string http_post(std::uint16_t port, const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  // Bounds a read from a chain that stopped answering; the default would wait for ever.
  timeval timeout{kSocketTimeoutSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request));
  std::string response;
  boost::system::error_code error;
  // The request asks for the connection to be closed, so end of file is the normal end of an
  // answer and the only error let through.
  asio::read(socket, asio::dynamic_buffer(response), error);
  if (error && error != asio::error::eof) throw std::runtime_error("reading the dev chain's answer: " + error.message());
  return http_body(response);
}

std::atomic<std::uint64_t> next_request_id{1};

}  // namespace

Deployment Deployment::from_json(const json& document) {
  Deployment deployment;
  deployment.chain_id = document.at("chain_id").get<std::uint64_t>();
  deployment.rpc_url = document.at("rpc_url").get<std::string>();
  // The port is not a field of the document; it comes from rpc_url, which must be set first.
  deployment.port = port_of(deployment.rpc_url);
  deployment.market = document.at("market").get<std::string>();
  deployment.usdg = document.at("usdg").get<std::string>();
  deployment.start_block = document.at("start_block").get<std::uint64_t>();
  deployment.genesis = document.at("genesis").get<std::uint64_t>();
  deployment.period_len = document.at("period_len").get<std::uint64_t>();
  deployment.window_len = document.at("window_len").get<std::uint64_t>();
  deployment.retrieval_deadline = document.at("retrieval_deadline").get<std::uint64_t>();
  deployment.retrieval_cooldown = document.at("retrieval_cooldown").get<std::uint64_t>();
  deployment.admin = document.at("admin").get<std::string>();
  for (const auto& account : document.at("accounts")) {
    deployment.accounts.push_back({account.at("address").get<std::string>(), account.at("private_key").get<std::string>()});
  }
  return deployment;
}

RpcError::RpcError(std::int64_t code, const std::string& message, std::string data)
    : std::runtime_error(message), code_(code), data_(std::move(data)) {}

// The launcher process: testnet/start, which owns anvil. Its standard input is a pipe that only
// this process holds, so the launcher also stops the chain when this process dies.
struct DevChain::Launcher {
  testing::Child child{{"node", std::string(VORTAN_SOURCE_DIR) + "/testnet/start", "--json", "--stop-with-stdin"},
                      {.input = true, .output = true}};

  ~Launcher() {
    // Closing the pipe is what tells the launcher to stop the chain, so it comes before stop,
    // which is given the ten-second limit.
    child.close_input();
    child.stop(kStopTimeout);
  }

  // The deployment line. The launcher's standard error goes to the test's, so a failed start
  // explains itself there.
  std::string deployment_line() {
    std::string line;
    try {
      line = child.read_line(std::chrono::steady_clock::now() + kStartTimeout);
    } catch (const std::runtime_error&) {
      throw std::runtime_error("testnet/start gave no deployment in time");
    }
    // An empty line means the launcher's output ended without a deployment, which is reported
    // apart from the timeout above.
    if (line.empty()) throw std::runtime_error("testnet/start stopped before it printed the deployment (see its message above)");
    return line;
  }
};

DevChain& DevChain::shared() {
  static std::mutex guard;  // guards `chain` while the first test starts it
  static std::unique_ptr<DevChain> chain;
  std::lock_guard lock(guard);
  // The lock is held for the whole start, so a second thread waits instead of launching another
  // chain. If the constructor throws, chain stays null and the next call starts afresh. The
  // constructor is private, which rules out std::make_unique here.
  if (!chain) chain.reset(new DevChain());
  return *chain;
}

// If the line cannot be read or parsed, launcher_ is already built and its destructor still stops
// the child process.
DevChain::DevChain() : launcher_(std::make_unique<Launcher>()) {
  deployment_ = Deployment::from_json(json::parse(launcher_->deployment_line()));
}

// Defined here because destroying the unique_ptr needs the complete Launcher, which the header
// only declares.
DevChain::~DevChain() = default;

json DevChain::rpc(std::string_view method, json params) const {
  const json request = {{"jsonrpc", "2.0"}, {"id", next_request_id++}, {"method", method}, {"params", std::move(params)}};
  const json answer = json::parse(http_post(deployment_.port, request.dump()));
  // Looked for before "result", since an error answer carries none. A result of null is returned
  // as it is, and the receipt polling depends on that.
  if (const auto error = answer.find("error"); error != answer.end()) {
    std::string data;
    if (const auto found = error->find("data"); found != error->end() && found->is_string()) data = found->get<std::string>();
    throw RpcError(error->value("code", std::int64_t{0}), error->value("message", std::string()), std::move(data));
  }
  return answer.at("result");
}

std::string DevChain::call(std::string_view to, std::string_view data) const {
  // The params are two elements, the call object and the block tag; the inner pairs become an
  // object because each starts with a string.
  return rpc("eth_call", json::array({{{"to", to}, {"data", data}}, "latest"})).get<std::string>();
}

json DevChain::send_transaction(std::string_view from, std::string_view to, std::string_view data) const {
  json transaction = {{"from", from}, {"to", to}, {"data", data}};
  // The estimate runs the call first, so a refusal comes back with its revert data.
  transaction["gas"] = rpc("eth_estimateGas", json::array({transaction}));
  const std::string hash = rpc("eth_sendTransaction", json::array({transaction})).get<std::string>();
  const auto until = std::chrono::steady_clock::now() + kReceiptTimeout;
  while (std::chrono::steady_clock::now() < until) {
    // The receipt is null until the transaction is mined, so this asks again every 5 ms until the
    // deadline.
    json receipt = rpc("eth_getTransactionReceipt", json::array({hash}));
    if (!receipt.is_null()) {
      // A call that passed the estimate can still fail when mined, if the state changed in
      // between. That gives a plain runtime_error without revert data, unlike a refusal at the
      // estimate, which is an RpcError.
      if (receipt.at("status") != "0x1") throw std::runtime_error("transaction " + hash + " reverted");
      return receipt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("transaction " + hash + " was not mined");
}

std::string DevChain::snapshot() const { return rpc("evm_snapshot").get<std::string>(); }

void DevChain::revert(const std::string& snapshot_id) const {
  // The chain answers false for an id it does not know. A successful revert also uses the snapshot
  // up, so an id works once and each test takes its own.
  if (!rpc("evm_revert", json::array({snapshot_id})).get<bool>()) {
    throw std::runtime_error("the dev chain has no snapshot " + snapshot_id);
  }
}

void DevChain::increase_time(std::uint64_t seconds) const { rpc("evm_increaseTime", json::array({seconds})); }

// Takes an absolute time in seconds, where increase_time takes an amount to add.
void DevChain::set_next_block_timestamp(std::uint64_t timestamp) const {
  rpc("evm_setNextBlockTimestamp", json::array({timestamp}));
}

void DevChain::mine() const { rpc("evm_mine"); }

namespace {
// Quantities come as hex text; base 16 accepts the "0x" prefix, so "0x1a" gives 26.
std::uint64_t quantity(const json& value) { return std::stoull(value.get<std::string>(), nullptr, 16); }
}  // namespace

std::uint64_t DevChain::latest_timestamp() const {
  return quantity(rpc("eth_getBlockByNumber", json::array({"latest", false})).at("timestamp"));
}

std::uint64_t DevChain::block_number() const { return quantity(rpc("eth_blockNumber")); }

// A fixture that overrides this must call it first, because chain() and deployment() dereference
// the pointer set here.
void DevChainTest::SetUp() {
  chain_ = &DevChain::shared();
  snapshot_ = chain_->snapshot();
}

void DevChainTest::TearDown() {
  // GoogleTest runs TearDown even after SetUp threw, so the chain may be missing, or present
  // without a snapshot; in both cases there is nothing to put back.
  if (chain_ != nullptr && snapshot_) chain_->revert(*snapshot_);
}

}  // namespace vortan::test_support
