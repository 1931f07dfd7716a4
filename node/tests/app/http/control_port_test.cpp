// The control port over real HTTP on 127.0.0.1, over a node with a real database and a scripted
// chain endpoint: control.json and the binding, the command endpoint's checks in their order and
// what the command receives, the change counter, and the stop that lets a running command finish.
#include "app/http/control_port.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <span>
#include <stdexcept>
#include <sstream>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "features/metamask_bridge/ports.hpp"
#include "base/runtime/runtime.hpp"
#include "features/wallet/service.hpp"
#include "store/db/settings.hpp"
#include "support/bridge_fixture.hpp"
#include "support/error_of.hpp"
#include "support/recording_sink.hpp"
#include "support/scripted_rpc.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::RawReply;
using test_support::ScriptedRpcServer;

constexpr const char* kRecipient = "0x3000000000000000000000000000000000000003";
constexpr const char* kMetamask = "0x4000000000000000000000000000000000000004";
// The fee test data hangs together with the scripted chain in the fixture: it answers
// eth_estimateGas with 0x5208, which is 21,000, and eth_gasPrice with 0x2, so the expected fee is
// 21,000 x 2 = 42,000. Change one of those replies and the answer below has to follow.
const json kFeeRequest = {{"token", "ETH"}, {"to", kRecipient}, {"amount", "1000"}};
// 21,000 gas at 2 wei.
const json kFeeAnswer = {{"gas", "42000"}};

// Binary mode keeps the bytes as they are on disk, so whole contents can be compared. A file that
// cannot be opened gives an empty string and no error; a caller that parses the result as JSON
// then fails there.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A socket bound to a port of 127.0.0.1 that the system chose, and that port.
std::pair<int, std::uint16_t> bound_loopback_socket() {
  // The port is left at zero, which lets the system choose one, and getsockname reads the choice
  // back into the same structure. The socket is bound but does not listen: a caller either listens
  // on it, to have a port in use, or closes it, to have the number of a free one. The caller owns
  // the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  return {fd, ntohs(address.sin_port)};
}

// Waits up to five seconds for the condition.
bool eventually(const std::function<bool()>& condition) {
  // 500 rounds of 10 ms make the five seconds; the time the condition itself takes comes on top.
  // The last call after the loop catches a change that came during the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A browser opener that fails as a socket does when asked to: by Asio's error, which no layer
// turned into a node error.
class FailingBrowser final : public features::metamask_bridge::BrowserOpener {
 public:
  void open(const std::string&) const override {
    throw boost::system::system_error(boost::asio::error::connection_refused);
  }
};

// Each test gets a node over a temporary folder, a scripted chain whose gas price can be held
// back, and a runtime on which the port and the node's tasks run. The order of the members
// matters: they are destroyed from the last to the first, so the runtime ends before the node, and
// the scripted server ends before the mutex, condition and counter its handler uses.
class ControlPort : public ::testing::Test {
 public:
  // The body runs after the member initialisers below, so the scripted server's address, the
  // folder and the runtime are already there for the opening.
  ControlPort() { node = open_node(); }

  ~ControlPort() override {
    // The gate opens first, because a command still waiting for the gas price would keep the port
    // from finishing. After the cancel, the vanished control.json is the sign that the port has
    // stopped, and only then are the remaining tasks joined. A test that puts something of its own
    // at that path must remove it, or this wait runs its five seconds and fails.
    release_gas_price();
    node->cancel.cancel();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(control_file()); }));
    runtime.block_on(join_tasks(node));
  }

  // The node's task set runs on this test's runtime: the opening ran on a context of its own.
  std::shared_ptr<NodeState> open_node() {
    auto chain = test_support::unreachable_chain();
    chain.rpc_url = rpc.url();
    app::NodeOptions options;
    options.browser = std::make_shared<FailingBrowser>();
    auto opened = test_support::open_test_node(dir.path(), chain, nullptr, std::move(options));
    // The set is replaced here, before any test calls start, because start puts the status
    // publisher into whichever set the node holds at that moment.
    runtime.block_on(use_executor(opened, runtime.executor()));
    return opened;
  }
  // A coroutine copies its parameters into its own frame, so taking the shared pointer by value
  // keeps the node alive across the suspensions.
  static runtime::Task<void> use_executor(std::shared_ptr<NodeState> opened, boost::asio::any_io_executor executor) {
    auto tasks = co_await opened->tasks.lock();
    *tasks = std::make_unique<runtime::TaskSet>(std::move(executor));
  }
  // Returns once the tasks have ended, so the node's cancel comes before it. The lock on the set
  // is held for the whole join.
  static runtime::Task<void> join_tasks(std::shared_ptr<NodeState> stopped) {
    auto tasks = co_await stopped->tasks.lock();
    co_await (*tasks)->join_all();
  }

  std::uint16_t start_port() { return runtime.block_on(start(node, sink)); }
  std::filesystem::path control_file() const { return dir / "control.json"; }
  // Read from the file at each call, so it follows a restart of the port. It throws when
  // control.json is missing or is not the expected JSON.
  std::string token() const { return json::parse(read_file(control_file())).at("token"); }

  // POST {target} with the header lines given, the body and its length.
  RawReply post(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers,
                const std::string& body) const {
    // The header lines and the target go out exactly as given, which lets the cases send repeated
    // headers, bytes beyond ASCII and percent escapes. The length counts bytes, not characters, so
    // a body that is not UTF-8 is announced correctly.
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& header : headers) request += header + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return test_support::raw_http(port, request);
  }
  // Sends the token that stands in control.json now. A request with an earlier or altered token
  // has to go through post.
  RawReply run(std::uint16_t port, const std::string& name, const std::string& body) const {
    return post(port, "/api/" + name, {"Authorization: Bearer " + token()}, body);
  }

  void use_metamask() {
    // In a qualified name the part before the :: is looked up among namespaces and types only, so
    // this is the namespace's free block_on and not the fixture's member called runtime.
    runtime::block_on(features::wallet::service::save_browser_wallet(*node->wallet, *hex::Address::parse(kMetamask)));
  }

  // Holds the chain's gas price back, and so every fee estimate, until released.
  void hold_gas_price() {
    std::lock_guard held(gate_mutex);
    gas_price_held = true;
  }
  void release_gas_price() {
    std::lock_guard held(gate_mutex);
    gas_price_held = false;
    gate.notify_all();
  }

  std::mutex gate_mutex;  // guards gas_price_held
  std::condition_variable gate;
  bool gas_price_held = false;
  // Raised by the handler before it waits at the gate, so a test that sees 1 knows that its
  // command is in progress and has got as far as the chain.
  std::atomic<int> gas_price_asked{0};
  ScriptedRpcServer rpc{[this](const json& request) -> std::optional<std::string> {
    const auto method = request.at("method").get<std::string>();
    if (method == "eth_estimateGas") return ScriptedRpcServer::result(request, "0x5208");
    // A call beyond the two scripted methods gets JSON-RPC's standard "method not found" error, so
    // a command that starts to ask the chain for more fails visibly.
    if (method != "eth_gasPrice") return ScriptedRpcServer::error(request, -32601, "method not found");
    ++gas_price_asked;
    std::unique_lock held(gate_mutex);
    // With the price not held the condition is true at once and nothing waits. While it is held,
    // the wait gives up the mutex, which is what lets release_gas_price take it and change the
    // flag.
    gate.wait(held, [&] { return !gas_price_held; });
    return ScriptedRpcServer::result(request, "0x2");
  }};
  testing::TempDir dir;
  std::shared_ptr<NodeState> node;
  std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
  runtime::Runtime runtime{2};
};

TEST_F(ControlPort, WritesTheBoundPortAndAFreshTokenPrivately) {
  const auto port = start_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(node->bridge->port(), port);
  const auto text = read_file(control_file());
  // The match covers the whole text: port first, then the token as 64 lower-case hex digits, with
  // no spaces, further fields or closing newline.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"port":)" + std::to_string(port) + R"(,"token":"[0-9a-f]{64}"\}$)")))
      << text;
  // Exactly read and write for the owner, 0600: the token in the file opens the command endpoint,
  // so no other user may read it.
  EXPECT_EQ(std::filesystem::status(control_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A temporary file left here would be a second copy of the token.
  EXPECT_FALSE(std::filesystem::exists(dir / "control.json.tmp"));
  // 400 and not 401: the token from the file was accepted and the refusal comes from the command,
  // which got an empty list of words.
  EXPECT_EQ(run(port, "confirm_backup", R"({"words":[]})").status, 400u);
}

TEST_F(ControlPort, ALiveSinkGetsTheStatusPublisherAndASilentOneNothing) {
  auto tasks_of = [&](const std::shared_ptr<NodeState>& started) {
    auto tasks = runtime.block_on(started->tasks.lock());
    return (*tasks)->size();
  };
  start_port();
  EXPECT_EQ(tasks_of(node), 1U) << "the publisher; a node without an order service has no upload progress";
  // The first run has to be over and its tasks joined before a second node opens the same folder.
  node->cancel.cancel();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(control_file()); }));
  runtime.block_on(join_tasks(node));

  node = open_node();
  // Built with false, this is the silent sink of the test's name. It is set before start_port,
  // which hands start the sink the fixture holds at that moment.
  sink = std::make_shared<test_support::RecordingSink>(false);
  start_port();
  EXPECT_EQ(tasks_of(node), 0U);
}

TEST_F(ControlPort, APortInUseStartsNothingAndLeavesTheOldFile) {
  const auto [taken, port] = bound_loopback_socket();
  ASSERT_EQ(::listen(taken, 1), 0);
  node->config.control_port = port;
  const std::string old = R"({"port":1,"token":"left by an earlier run"})";
  testing::write_file(control_file(), std::span(reinterpret_cast<const std::uint8_t*>(old.data()), old.size()));

  const auto error = test_support::error_of(start(node, sink));
  EXPECT_EQ(error.kind(), NodeError::Kind::Network);
  EXPECT_EQ(error.text(), "Could not open the local control port: Address already in use");
  // The port has to be bound before the file is touched: the file may belong to a node that is
  // still running on that port, and overwriting it would cut that node's clients off from their
  // token.
  EXPECT_EQ(read_file(control_file()), old);
  EXPECT_EQ(node->bridge->port(), 0);
  ::close(taken);
  // No port of this test owns the file, so none will remove it, and the fixture's destructor waits
  // for it to be gone.
  std::filesystem::remove(control_file());
}

TEST_F(ControlPort, AControlFileThatCannotBeWrittenStartsNothing) {
  // A failed start returns no port number, so the test picks a free one beforehand and can then
  // ask whether something still listens on it.
  const auto [probe, port] = bound_loopback_socket();
  ::close(probe);
  node->config.control_port = port;
  // A folder where the file should be: the rename onto it fails.
  std::filesystem::create_directory(control_file());

  const auto error = test_support::error_of(start(node, sink));
  // Io and not Network: the binding had succeeded and the file was what failed. The listener
  // opened by then must be closed again, which the check on the port below confirms.
  EXPECT_EQ(error.kind(), NodeError::Kind::Io) << error.display();
  EXPECT_EQ(node->bridge->port(), 0);
  EXPECT_FALSE(test_support::holds_listener(node->config.control_port));
  EXPECT_TRUE(std::filesystem::is_directory(control_file()));
  std::filesystem::remove(control_file());
}

TEST_F(ControlPort, AnEarlierRunsTokenIsRefused) {
  start_port();
  const auto first_token = token();
  const auto left_behind = read_file(control_file());
  node->cancel.cancel();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(control_file()); }));
  // The first run's tasks end before its node is let go, as a node's shutdown drains them.
  runtime.block_on(join_tasks(node));
  // Puts the first run's file back, as a run that ended without its clean-up would leave it. The
  // second start has to replace it with a token of its own.
  testing::write_file(control_file(),
                      std::span(reinterpret_cast<const std::uint8_t*>(left_behind.data()), left_behind.size()));

  node = open_node();
  const auto port = start_port();
  EXPECT_NE(token(), first_token);
  const auto refused = post(port, "/api/confirm_backup", {"Authorization: Bearer " + first_token}, "");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "unauthorized");
  // The empty body reaches the command as null and is refused there, so 400 shows that the new
  // token passed.
  EXPECT_EQ(run(port, "confirm_backup", "").status, 400u);
}

TEST_F(ControlPort, RefusalsInTheirOrder) {
  const auto port = start_port();
  const std::string bearer = "Authorization: Bearer " + token();
  std::string other_token = token();
  // Changes one digit to another hex digit, a 0 to 1 and anything else to 0. The result always
  // differs from the real token but keeps its length and alphabet, so only the comparison itself
  // can refuse it.
  other_token[0] = other_token[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    unsigned status;
    std::string body_expected;  // checked unless empty
  };
  // Cases with two faults fix the order of the checks. No token with an Origin gives 401, so the
  // token comes before the Origin; a bad body with an Origin gives 400, so the encoding comes
  // before the Origin too; a bad body without a token gives 401. The bytes C3 28 are not UTF-8
  // because 28 cannot continue the sequence that C3 begins.
  const std::vector<Case> cases = {
      // The token is checked on the head, before any byte of the body is read.
      {"not UTF-8, no token", {}, "{\"words\":\"\xff\"}", 401, "unauthorized"},
      {"not UTF-8, with an Origin", {bearer, "Origin: http://localhost"}, "\xc3\x28", 400, std::string(kBodyNotUtf8Text)},
      {"no Authorization", {}, "", 401, "unauthorized"},
      {"no Authorization, with an Origin", {"Origin: http://localhost"}, "", 401, "unauthorized"},
      {"lower-case scheme", {"Authorization: bearer " + token()}, "", 401, "unauthorized"},
      {"two spaces", {"Authorization: Bearer  " + token()}, "", 401, "unauthorized"},
      {"another token", {"Authorization: Bearer " + other_token}, "", 401, "unauthorized"},
      {"token without its scheme", {"Authorization: " + token()}, "", 401, "unauthorized"},
      {"token and a byte beyond ASCII", {bearer + "\x80"}, "", 401, "unauthorized"},
      {"second Authorization correct", {"Authorization: Bearer x", bearer}, "", 401, "unauthorized"},
      {"an Origin", {bearer, "Origin: http://localhost"}, "", 403, "forbidden"},
      {"an empty Origin", {bearer, "Origin:"}, "", 403, "forbidden"},
  };
  for (const auto& c : cases) {
    const auto reply = post(port, "/api/confirm_backup", c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(reply.body, c.body_expected) << c.name;
  }
  // Announced beyond the 2 MiB limit: refused before any byte of it is read, token or not.
  const auto oversized =
      test_support::raw_http(port, "POST /api/confirm_backup HTTP/1.1\r\nContent-Length: 3145728\r\n\r\n{");
  // 3,145,728 bytes are 3 MiB. The request carries no token either, so 413 in place of 401 shows
  // that the announced size is checked first.
  EXPECT_EQ(oversized.status, 413u);
  EXPECT_EQ(node->change_counter.load(), 0u);
}

// A client without the token is answered on its request's head: the body it announces is never
// waited for nor read, so tokenless bodies hold neither memory nor a connection for long.
TEST_F(ControlPort, ATokenlessRequestIsRefusedBeforeItsBodyArrives) {
  const auto port = start_port();
  const auto started = std::chrono::steady_clock::now();
  const auto reply = test_support::raw_http(
      port, "POST /api/confirm_backup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n{\"words\"");
  const auto took = std::chrono::steady_clock::now() - started;
  // The announced 2,000,000 bytes are below the 2 MiB limit of 2,097,152, so the size does not
  // decide here. Only eight bytes of the body are sent, and a port that waited for the rest would
  // miss the two seconds allowed below.
  EXPECT_EQ(reply.status, 401u);
  EXPECT_EQ(reply.body, "unauthorized");
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Every connection the port holds taken by clients trickling a head, one byte a second: token
// holders still get their answers, each in place of the oldest trickler, and the tricklers are cut
// once the head's deadline passes.
TEST_F(ControlPort, TricklingClientsAtTheCapLeaveRoomForTokenHolders) {
  const auto port = start_port();
  constexpr int kTricklers = 64;
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.emplace_back([&, port] {
      while (!stop) {
        const int fd = test_support::connect_loopback(port);
        // The head has 52 bytes and lacks the blank line that would end it, so at a byte a second
        // it lasts for almost a minute and is never complete.
        const std::string head = "POST /api/confirm_backup HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (std::size_t at = 0; at < head.size() && !stop; ++at) {
          // Without MSG_NOSIGNAL, writing to a connection the port has closed would raise SIGPIPE
          // and end the whole test process. With it, send fails and the trickler connects anew.
          if (::send(fd, head.data() + at, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(1s);
        }
        ::close(fd);
        ++cut;
      }
    });
  }
  // Time for the tricklers to connect and take up the port's places before the first request with
  // a token.
  std::this_thread::sleep_for(500ms);
  int served = 0;
  std::chrono::milliseconds slowest{0};
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto reply = run(port, "confirm_backup", "null");
    // The command refuses a null body with 400, so this status means that the request got through
    // to it.
    if (reply.status == 400) ++served;
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(served, kRequests);
  EXPECT_LT(slowest, 2s) << slowest.count() << " ms";
  // The tricklers were cut, by the newcomers or by the head's deadline, and start again.
  EXPECT_TRUE(eventually([&] { return cut.load() >= kTricklers; })) << cut.load();
  // Each trickler sees the flag after its current one-second sleep at the latest. They use this
  // function's locals by reference and must be joined before it returns, which is why the checks
  // above are EXPECT: a failing ASSERT would return at once with the threads still running.
  stop = true;
  for (auto& one : tricklers) one.join();
}

TEST_F(ControlPort, TheCommandGetsTheBodyOrNull) {
  const auto port = start_port();
  // The two refusals tell what the command received: this one means null, the next one means that
  // the list of words arrived.
  const json null_refused = {{"code", "INVALID_INPUT"},
                             {"message", "Invalid request: invalid type: null, expected struct R."}};
  const json words_refused = {{"code", "NOT_ONBOARDED"}, {"message", "There is no new phrase waiting for confirmation."}};
  struct Case {
    const char* name;
    std::string command;
    std::string body;
    json answer;
  };
  // A body that is not exactly one JSON value becomes null instead of an error of its own. Spaces
  // around a value are allowed, so that case reaches the command with its words. The name is
  // percent-decoded before the lookup, so %5F finds the command, while a difference in case does
  // not.
  const std::vector<Case> cases = {
      {"null", "confirm_backup", "null", null_refused},
      {"empty", "confirm_backup", "", null_refused},
      {"white space", "confirm_backup", " \r\n\t \xe2\x80\x83", null_refused},
      {"a value and more", "confirm_backup", R"({"words":["a","b","c"]} x)", null_refused},
      {"two values", "confirm_backup", R"({"words":["a","b","c"]} {})", null_refused},
      {"not JSON", "confirm_backup", R"({"words":)", null_refused},
      {"a value", "confirm_backup", R"( {"words":["a","b","c"]} )", words_refused},
      {"underscore escaped", "confirm%5Fbackup", R"({"words":["a","b","c"]})", words_refused},
      {"unknown", "confirm_backups", "", {{"code", "NOT_FOUND"}, {"message", "Unknown command: confirm_backups."}}},
      {"other case", "Confirm_backup", "", {{"code", "NOT_FOUND"}, {"message", "Unknown command: Confirm_backup."}}},
      // A name that is not UTF-8 is written with its stray bytes escaped, so that it fits in JSON.
      {"not UTF-8", "%FF", "", {{"code", "NOT_FOUND"}, {"message", "Unknown command: \\xFF."}}},
      {"cut sequence", "get_%C3%28status%E2%82",
       "",
       {{"code", "NOT_FOUND"}, {"message", "Unknown command: get_\\xC3(status\\xE2\\x82."}}},
  };
  for (const auto& c : cases) {
    const auto reply = run(port, c.command, c.body);
    EXPECT_EQ(reply.status, 400u) << c.name;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.name;
    // The comparison is byte for byte. The JSON library sorts an object's keys by default, so the
    // expected text has code before message.
    EXPECT_EQ(reply.body, c.answer.dump()) << c.name;
  }
  use_metamask();
  const auto answered = run(port, "estimate_send", kFeeRequest.dump());
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.header("content-type"), "application/json");
  EXPECT_EQ(answered.body, kFeeAnswer.dump());
}

TEST_F(ControlPort, AnAsioFailureOutOfACommandIsAnsweredWithItsCodeAndMessage) {
  const auto port = start_port();
  const auto reply = run(port, "open_url", R"({"url":"https://example.org/"})");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // With the last argument false, text that is not JSON gives a discarded value instead of an
  // exception, and the next check then fails with the body shown.
  const auto answer = json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << reply.body;
  // As the interface shows every network failure.
  EXPECT_EQ(answer.value("code", ""), "TRANSPORT_ERROR");
  EXPECT_EQ(answer.value("message", ""),
            std::string("Could not reach the other node: ") +
                boost::system::system_error(boost::asio::error::connection_refused).what() + ".");
}

TEST_F(ControlPort, OnlySuccessesOutsideTheReadOnlySetCount) {
  const auto port = start_port();
  use_metamask();
  struct Case {
    const char* name;
    std::string command;
    std::string body;
    unsigned status;
    std::uint64_t added;
  };
  const std::vector<Case> cases = {
      {"read-only success", "estimate_send", kFeeRequest.dump(), 200, 0},
      {"read-only failure", "estimate_send", "", 400, 0},
      {"failure", "confirm_backup", R"({"words":["a","b","c"]})", 400, 0},
      {"unknown", "get_nothing", "", 400, 0},
  };
  for (const auto& c : cases) {
    const auto before = node->change_counter.load();
    EXPECT_EQ(run(port, c.command, c.body).status, c.status) << c.name;
    // The difference is compared, not the total, so each case stands by itself.
    EXPECT_EQ(node->change_counter.load() - before, c.added) << c.name;
  }
  // With the backup confirmed, confirming again succeeds: each success counts, at once too.
  runtime::block_on(db::kv_set(node->pool, "keys.backup", R"({"confirmed":true})"));
  const std::string words = R"({"words":["a","b","c"]})";
  EXPECT_EQ(run(port, "confirm_backup", words).body, R"({"ok":true})");
  EXPECT_EQ(node->change_counter.load(), 1u);
  // Two requests at once: the counter must go from 1 to 3, so neither increase may be lost to the
  // other.
  auto first = std::async(std::launch::async, [&] { return run(port, "confirm_backup", words).status; });
  auto second = std::async(std::launch::async, [&] { return run(port, "confirm_backup", words).status; });
  EXPECT_EQ(first.get(), 200u);
  EXPECT_EQ(second.get(), 200u);
  EXPECT_EQ(node->change_counter.load(), 3u);
}

TEST_F(ControlPort, StopsAcceptingButFinishesTheCommandInHand) {
  const auto port = start_port();
  use_metamask();
  hold_gas_price();
  auto in_hand = std::async(std::launch::async, [&] { return run(port, "estimate_send", kFeeRequest.dump()); });
  // The cancel must not come before the request is inside its command. By this point the token has
  // been read from the file and the fee estimate is waiting at the gate.
  ASSERT_TRUE(eventually([&] { return gas_price_asked.load() == 1; }));

  node->cancel.cancel();
  // The listener has to close while the command is still held, so the stop does not wait for open
  // requests before it turns new ones away.
  EXPECT_TRUE(eventually([&] { return !test_support::holds_listener(port); }));
  // The file goes only once the open request has been answered.
  EXPECT_TRUE(std::filesystem::exists(control_file()));
  release_gas_price();
  const auto reply = in_hand.get();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, kFeeAnswer.dump());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(control_file()); }));
}

// Connecting to the port at the address refuses (or fails) at once.
bool refused_at(const sockaddr* address, socklen_t length) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM, 0);
  const bool connected = ::connect(fd, address, length) == 0;
  ::close(fd);
  // Any failure counts as refused, including that of a machine without IPv6, where no such socket
  // can be made. The addresses tried are the machine's own, so the answer does not depend on a
  // network.
  return !connected;
}

TEST_F(ControlPort, ListensOnTheIpv4LoopbackOnly) {
  const auto port = start_port();
  sockaddr_in6 loopback6{};
  loopback6.sin6_family = AF_INET6;
  loopback6.sin6_addr = in6addr_loopback;
  loopback6.sin6_port = htons(port);
  EXPECT_TRUE(refused_at(reinterpret_cast<const sockaddr*>(&loopback6), sizeof loopback6));
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  for (auto* entry = interfaces; entry; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before its
    // family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    // A copy, so that the port can be filled in without writing to the system's list.
    sockaddr_in other = *reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (other.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
    other.sin_port = htons(port);
    EXPECT_TRUE(refused_at(reinterpret_cast<const sockaddr*>(&other), sizeof other)) << entry->ifa_name;
  }
  ::freeifaddrs(interfaces);
  const int fd = test_support::connect_loopback(port);
  EXPECT_NE(fd, -1);
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace vortan::app::http
