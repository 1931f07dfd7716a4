/*
 * Builds a small routed network out of four namespaces, with the owner on one side of a delayed,
 * lossy link and the provider and relay behind a router. Construction clears what dead runs left,
 * joins owner and router through two virtual switches and the emulator, adds the plain links and
 * the drop rules, and starts the two servers last, once their addresses exist. Setup commands go
 * through run, which throws on failure, while cleanup ignores exit codes and carries on. The
 * process id in each namespace name ties it to its run.
 */
#include "support/shaped_link.hpp"
#include "support/paths.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vortan::testing {

namespace {

constexpr std::string_view kPrefix = "vtsl-";

// The namespaces of earlier runs whose process has ended: a run that crashed left them behind.
void remove_abandoned() {
  std::istringstream lines(run_program({"ip", "netns", "list"}).output);
  std::string line;
  while (std::getline(lines, line)) {
    // A listed line may carry an id after the name, as in "vtsl-4711-o (id: 3)". Cutting at the
    // space leaves "vtsl-4711-o", and the text between the prefix and the next dash is the process
    // id, 4711.
    const std::string ns = line.substr(0, line.find(' '));
    if (!ns.starts_with(kPrefix)) continue;
    const std::string pid = ns.substr(kPrefix.size(), ns.find('-', kPrefix.size()) - kPrefix.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 delivers nothing and only asks whether the process exists, so a run still in
    // progress keeps its namespaces.
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0) continue;
    // Processes still inside would keep the network namespace alive after its name is deleted, so
    // they are killed first.
    std::istringstream pids(run_program({"ip", "netns", "pids", ns}).output);
    for (pid_t left = 0; pids >> left;) ::kill(left, SIGKILL);
    run_program({"ip", "netns", "del", ns});
  }
}

// Waits until the emulator's switch has made its control socket, at most a few seconds.
void await_switch(const std::filesystem::path& socket_dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(socket_dir / "ctl")) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("vde_switch did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool ShapedLink::available() {
  return ::geteuid() == 0 && run_program({"ip", "-V"}).exit_code == 0 &&
         run_program({"nft", "--version"}).exit_code == 0 && run_program({"sh", "-c", "command -v vde_switch"}).exit_code == 0 &&
         run_program({"sh", "-c", "command -v wirefilter"}).exit_code == 0;
}

std::string ShapedLink::name(const std::string& part) const { return std::string(kPrefix) + id_ + "-" + part; }

std::vector<std::string> ShapedLink::inside(const std::string& ns, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return argv;
}

// Reads through the owner's namespace because the device exists only there, and ip netns exec
// mounts a /sys that shows that namespace's devices. The count is cumulative, so the packets of
// one transfer are the difference of two readings.
std::uint64_t ShapedLink::owner_sent_packets() {
  const auto result = run_program(inside(owner_namespace(), {"cat", "/sys/class/net/vtslo/statistics/tx_packets"}));
  if (result.exit_code != 0) throw std::runtime_error("cannot read the owner's link counters: " + result.output);
  return std::stoull(result.output);
}

void ShapedLink::run(const std::vector<std::string>& argv) {
  const auto result = run_program(argv);
  if (result.exit_code != 0) {
    std::string text;
    for (const auto& word : argv) text += word + " ";
    throw std::runtime_error("failed (" + std::to_string(result.exit_code) + "): " + text + result.output);
  }
}

ShapedLink::ShapedLink(std::chrono::milliseconds round_trip, unsigned loss_percent)
    : id_(std::to_string(::getpid())),
      dir_(std::filesystem::temp_directory_path() / (std::string(kPrefix) + std::to_string(::getpid()))) {
  remove_abandoned();
  const std::string owner = owner_namespace();
  const std::string router = name("r");
  const std::string provider = provider_namespace();
  const std::string relay = name("l");
  try {
    // A directory left by an earlier process with the same id could hold old pid files, and an old
    // ctl entry would end await_switch too soon.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const auto& ns : {owner, router, provider, relay}) {
      run({"ip", "netns", "add", ns});
      // Recorded only after the add succeeded, so tear_down deletes just the namespaces this
      // object made.
      namespaces_.push_back(ns);
      run({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    // The shaped link: a switch with a tap in the owner's namespace and one in the router's, joined
    // by the emulator. Each is a process of its own in the namespace of its tap; they end with it.
    const auto owner_switch = dir_ / "switch-o";
    const auto router_switch = dir_ / "switch-r";
    run(inside(owner, {"vde_switch", "-s", owner_switch, "-tap", "vtslo", "-daemon", "-p", dir_ / "switch-o.pid"}));
    run(inside(router, {"vde_switch", "-s", router_switch, "-tap", "vtslr", "-daemon", "-p", dir_ / "switch-r.pid"}));
    await_switch(owner_switch);
    await_switch(router_switch);
    // The emulator runs outside the namespaces and reaches both switches through their sockets,
    // which is why both are awaited first. The delay is per direction in whole milliseconds: a
    // round trip of 80 gives 40 each way, but 75 gives 37 and so 74 in all.
    run({"wirefilter", "-v", owner_switch.string() + ":" + router_switch.string(), "-d",
         std::to_string(round_trip.count() / 2), "--daemon", "-p", dir_ / "wirefilter.pid"});
    run({"ip", "-n", owner, "addr", "add", "10.77.1.2/24", "dev", "vtslo"});
    run({"ip", "-n", owner, "link", "set", "vtslo", "up"});
    run({"ip", "-n", owner, "route", "add", "default", "via", "10.77.1.1"});
    run({"ip", "-n", router, "addr", "add", "10.77.1.1/24", "dev", "vtslr"});
    run({"ip", "-n", router, "link", "set", "vtslr", "up"});
    auto plain = [&](const std::string& ns, const std::string& device, const std::string& subnet) {
      run({"ip", "link", "add", device, "netns", router, "type", "veth", "peer", "name", device, "netns", ns});
      run({"ip", "-n", router, "addr", "add", subnet + ".1/24", "dev", device});
      run({"ip", "-n", ns, "addr", "add", subnet + ".2/24", "dev", device});
      run({"ip", "-n", router, "link", "set", device, "up"});
      run({"ip", "-n", ns, "link", "set", device, "up"});
      run({"ip", "-n", ns, "route", "add", "default", "via", subnet + ".1"});
    };
    plain(provider, "vtslp", "10.77.2");
    plain(relay, "vtsll", "10.77.3");
    run(inside(router, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
    run(inside(router, {"nft", "add", "table", "ip", "vtsl"}));
    run(inside(router, {"nft", "add", "chain", "ip", "vtsl", "forward", "{ type filter hook forward priority 0 ; }"}));
    // A packet from the owner enters by vtslr and one to the owner leaves by it, so each meets one
    // matching rule. With 5 percent, the random number from 0 to 99 drops the packet when it is 0
    // to 4. Traffic between provider and relay matches neither rule and is not dropped.
    if (loss_percent > 0) {
      for (const auto* side : {"iifname", "oifname"}) {
        run(inside(router, {"nft", "add", "rule", "ip", "vtsl", "forward", side, "vtslr", "numgen", "random", "mod",
                            "100", "<", std::to_string(loss_percent), "drop"}));
      }
    }
    relay_ = std::make_unique<Child>(inside(relay, {VORTAN_RELAY_BINARY, "--listen", "10.77.3.2:7000", "--public-host",
                                                    "10.77.3.2:7000", "--threads", "2"}));
    // One deadline covers both servers, so a slow relay leaves the STUN server less of the ten
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto relay_line = relay_->read_line(deadline);
    if (!relay_line.starts_with("listening")) throw std::runtime_error("the relay did not start: " + relay_line);
    stun_ = std::make_unique<Child>(inside(relay, {VORTAN_NAT_NODE, "stun", stun_address()}), Pipes{true, true});
    const auto stun_line = stun_->read_line(deadline);
    if (stun_line != "listening") throw std::runtime_error("the STUN server did not start: " + stun_line);
  } catch (...) {
    // The destructor does not run when the constructor throws, so whatever was already built is
    // removed here.
    tear_down();
    throw;
  }
}

ShapedLink::~ShapedLink() { tear_down(); }

// Also works on a half-built link: servers not started are skipped and a missing pid file fails
// the read. The pid files must be read before their directory is removed.
void ShapedLink::tear_down() {
  if (stun_) stun_->stop();
  if (relay_) relay_->stop();
  stun_.reset();
  relay_.reset();
  for (const auto* file : {"wirefilter.pid", "switch-o.pid", "switch-r.pid"}) {
    std::ifstream in(dir_ / file);
    pid_t pid = 0;
    // The check for a positive id matters because kill with 0 would signal this process's own
    // group.
    if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
  }
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) run_program({"ip", "netns", "del", *it});
  namespaces_.clear();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace vortan::testing
