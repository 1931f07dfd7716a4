/*
 * Builds a five-namespace network out of ip, nft, sysctl and tc commands, then runs a relay and a
 * STUN server in its public part. The constructor does all the work in dependency order:
 * namespaces, links, addresses, routes, NAT rules, counters, shaping, servers. Whatever it has
 * made is recorded in members as it goes, and tear_down undoes it from those, both after a failed
 * build and in the destructor. The later calls alter or read the routes and nft chains the
 * constructor set up.
 */
#include "support/nat_world.hpp"
#include "support/paths.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace vortan::testing {

namespace {

constexpr std::string_view kPrefix = "vt41-";

// The namespaces of earlier runs whose process has ended: a run that crashed left them behind.
void remove_abandoned() {
  const auto listed = run_program({"ip", "netns", "list"});
  std::istringstream lines(listed.output);
  std::string line;
  while (std::getline(lines, line)) {
    // The listing may add an id after the name, as in "name (id: 3)"; without a space the whole
    // line is taken.
    const std::string ns = line.substr(0, line.find(' '));
    if (!ns.starts_with(kPrefix)) continue;
    const auto dash = ns.find('-', kPrefix.size());
    if (dash == std::string::npos) continue;
    // For "vt41-1234-nata" this is "1234"; names whose middle part is not a plain number are left
    // alone.
    const std::string pid = ns.substr(kPrefix.size(), dash - kPrefix.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. This process passes the
    // test as well, so its own namespaces are never removed here.
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0) continue;
    // Its servers and nodes may outlive it: they go first, or the namespace stays alive.
    std::istringstream pids(run_program({"ip", "netns", "pids", ns}).output);
    for (pid_t left = 0; pids >> left;) ::kill(left, SIGKILL);
    run_program({"ip", "netns", "del", ns});
  }
}

}  // namespace

bool NatWorld::available() {
  return ::geteuid() == 0 && run_program({"ip", "-V"}).exit_code == 0 && run_program({"nft", "--version"}).exit_code == 0;
}

std::string NatWorld::name(const std::string& part) const { return std::string(kPrefix) + id_ + "-" + part; }

std::string NatWorld::node_namespace(Side side) const { return name(side == Side::A ? "a" : "b"); }

std::vector<std::string> NatWorld::inside(const std::string& ns, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return argv;
}

// Turns a non-zero exit code into an exception carrying the command and its output. Steps that may
// fail without harm call run_program directly instead.
void NatWorld::run(const std::vector<std::string>& argv) {
  const auto result = run_program(argv);
  if (result.exit_code != 0) {
    std::string text;
    for (const auto& word : argv) text += word + " ";
    throw std::runtime_error("failed (" + std::to_string(result.exit_code) + "): " + text + result.output);
  }
}

// The names depend on nothing but the process id and the part, so two worlds cannot exist at the
// same time in one process: adding a namespace whose name is taken fails.
NatWorld::NatWorld(Mapping a, Mapping b) : id_(std::to_string(::getpid())) {
  remove_abandoned();
  // Several worlds in one process follow each other: the last one's names are gone by now.
  const std::string pub = name("pub");
  const std::string nat_a = name("nata");
  const std::string nat_b = name("natb");
  const std::string node_a = node_namespace(Side::A);
  const std::string node_b = node_namespace(Side::B);
  try {
    for (const auto& ns : {pub, nat_a, nat_b, node_a, node_b}) {
      run({"ip", "netns", "add", ns});
      // Recorded straight after it is made, so a failure in any later step still gets this
      // namespace deleted.
      namespaces_.push_back(ns);
      run({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    // Links are made inside their namespaces, so their names meet nobody else's.
    auto link = [&](const std::string& left, const std::string& left_name, const std::string& right,
                     const std::string& right_name) {
      run({"ip", "link", "add", left_name, "netns", left, "type", "veth", "peer", "name", right_name, "netns", right});
      run({"ip", "-n", left, "link", "set", left_name, "up"});
      run({"ip", "-n", right, "link", "set", right_name, "up"});
    };
    link(pub, "vt41-pa", nat_a, "vt41-ap");
    link(pub, "vt41-pb", nat_b, "vt41-bp");
    link(nat_a, "vt41-an", node_a, "vt41-na");
    link(nat_b, "vt41-bn", node_b, "vt41-nb");
    auto address = [&](const std::string& ns, const std::string& device, const std::string& cidr) {
      run({"ip", "-n", ns, "addr", "add", cidr, "dev", device});
    };
    // The servers' address sits on the loopback device, not on a link, so both routers reach the
    // same address, each through its own link.
    address(pub, "lo", "198.18.0.1/32");
    address(pub, "vt41-pa", "198.18.10.1/24");
    address(pub, "vt41-pb", "198.18.20.1/24");
    address(nat_a, "vt41-ap", "198.18.10.2/24");
    address(nat_a, "vt41-an", "198.18.11.1/24");
    address(node_a, "vt41-na", "198.18.11.2/24");
    address(nat_b, "vt41-bp", "198.18.20.2/24");
    address(nat_b, "vt41-bn", "198.18.21.1/24");
    address(node_b, "vt41-nb", "198.18.21.2/24");
    for (const auto& ns : {pub, nat_a, nat_b}) run(inside(ns, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
    // The routers reach the servers and each other; the routes to each other are the direct path's.
    run({"ip", "-n", nat_a, "route", "add", "198.18.0.1/32", "via", "198.18.10.1"});
    run({"ip", "-n", nat_a, "route", "add", "198.18.20.0/24", "via", "198.18.10.1"});
    run({"ip", "-n", nat_b, "route", "add", "198.18.0.1/32", "via", "198.18.20.1"});
    run({"ip", "-n", nat_b, "route", "add", "198.18.10.0/24", "via", "198.18.20.1"});
    // A node knows only its own router; whatever it can reach beyond that is decided by the
    // router's routes.
    run({"ip", "-n", node_a, "route", "add", "default", "via", "198.18.11.1"});
    run({"ip", "-n", node_b, "route", "add", "default", "via", "198.18.21.1"});
    auto masquerade = [&](const std::string& ns, const std::string& device, Mapping mapping) {
      run(inside(ns, {"nft", "add", "table", "ip", "vt41-nat"}));
      run(inside(ns, {"nft", "add", "chain", "ip", "vt41-nat", "post", "{ type nat hook postrouting priority 100 ; }"}));
      // Only packets leaving by the outward device are rewritten, taking the router's public
      // address as their source.
      std::vector<std::string> rule = {"nft", "add", "rule", "ip", "vt41-nat", "post", "oifname", device, "masquerade"};
      // Without this flag masquerade keeps the source port where it can; with it the kernel picks
      // a random port for each new connection, so a second destination sees another port.
      if (mapping == Mapping::NewPortPerDestination) rule.push_back("fully-random");
      run(inside(ns, rule));
    };
    masquerade(nat_a, "vt41-ap", a);
    masquerade(nat_b, "vt41-bp", b);
    // The public namespace counts, and on demand drops, what goes between the two routers.
    run(inside(pub, {"nft", "add", "table", "ip", "vt41-watch"}));
    run(inside(pub, {"nft", "add", "chain", "ip", "vt41-watch", "forward", "{ type filter hook forward priority 0 ; }"}));
    // One counter for each direction. This chain has priority 0 and so runs before the block chain
    // at 10, which means that datagrams dropped there are counted here first.
    run(inside(pub, {"nft", "add", "rule", "ip", "vt41-watch", "forward", "ip", "saddr", "198.18.10.2", "ip", "daddr",
                     "198.18.20.2", "udp", "dport", "1-65535", "counter"}));
    run(inside(pub, {"nft", "add", "rule", "ip", "vt41-watch", "forward", "ip", "saddr", "198.18.20.2", "ip", "daddr",
                     "198.18.10.2", "udp", "dport", "1-65535", "counter"}));
    // The relay's connections (TCP) leave the public namespace at 80 Mbit/s, about what a relay
    // gives one transfer, so that the comparison with the direct path does not hang on the load
    // of the machine; the routers' UDP between each other is not shaped.
    for (const auto& device : {"vt41-pa", "vt41-pb"}) {
      // Traffic that no filter claims falls into class 1:20, the 10 Gbit/s one.
      run({"tc", "-n", pub, "qdisc", "add", "dev", device, "root", "handle", "1:", "htb", "default", "20"});
      for (const auto& [klass, rate] : {std::pair{"1:10", "80mbit"}, std::pair{"1:20", "10gbit"}}) {
        run({"tc", "-n", pub, "class", "add", "dev", device, "parent", "1:", "classid", klass, "htb", "rate", rate,
             "quantum", "60000"});
      }
      // IP protocol 6 is TCP, which goes to the 80 Mbit/s class. The limit is set on each device,
      // so the two routers do not share it.
      run({"tc", "-n", pub, "filter", "add", "dev", device, "parent", "1:", "protocol", "ip", "prio", "1", "u32",
           "match", "ip", "protocol", "6", "0xff", "flowid", "1:10"});
    }
    relay_ = std::make_unique<Child>(inside(pub, {VORTAN_RELAY_BINARY, "--listen", "198.18.0.1:7000", "--public-host",
                                                  "198.18.0.1:7000", "--threads", "2"}));
    // One deadline covers both servers: if the relay takes 4 seconds to report, the STUN server
    // has 6 left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for this line keeps the constructor from returning before the relay says it is
    // listening.
    const auto relay_line = relay_->read_line(deadline);
    if (!relay_line.starts_with("listening")) throw std::runtime_error("the relay did not start: " + relay_line);
    stun_ = std::make_unique<Child>(inside(pub, {VORTAN_NAT_NODE, "stun", stun_address()}), Pipes{true, true});
    const auto stun_line = stun_->read_line(deadline);
    if (stun_line != "listening") throw std::runtime_error("the STUN server did not start: " + stun_line);
  } catch (...) {
    // A destructor does not run for an object whose constructor threw, so the clean-up has to be
    // called here.
    tear_down();
    throw;
  }
}

NatWorld::~NatWorld() { tear_down(); }

// Servers stop before their namespace is deleted, since a running process would keep it alive.
// Exit codes are ignored because this also runs in the destructor, and one failed deletion must
// not stop the others. The reset pointers and the cleared list make a second call do nothing.
void NatWorld::tear_down() {
  if (stun_) stun_->stop();
  if (relay_) relay_->stop();
  stun_.reset();
  relay_.reset();
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) run_program({"ip", "netns", "del", *it});
  namespaces_.clear();
}

void NatWorld::remove_direct_routes() {
  run({"ip", "-n", name("nata"), "route", "del", "198.18.20.0/24"});
  run({"ip", "-n", name("natb"), "route", "del", "198.18.10.0/24"});
}

// The drop rules sit in a chain of their own, so lifting the block leaves the counters untouched.
// Passing false needs an earlier true, as deleting a chain that is not there throws.
void NatWorld::block_direct(bool blocked) {
  const std::string pub = name("pub");
  if (blocked) {
    run(inside(pub, {"nft", "add", "chain", "ip", "vt41-watch", "block", "{ type filter hook forward priority 10 ; }"}));
    for (const auto& [from, to] : {std::pair{"198.18.10.2", "198.18.20.2"}, std::pair{"198.18.20.2", "198.18.10.2"}}) {
      run(inside(pub, {"nft", "add", "rule", "ip", "vt41-watch", "block", "ip", "saddr", from, "ip", "daddr", to,
                       "meta", "l4proto", "udp", "drop"}));
    }
  } else {
    run(inside(pub, {"nft", "delete", "chain", "ip", "vt41-watch", "block"}));
  }
}

std::uint64_t NatWorld::direct_datagrams() {
  const auto listed = run_program(inside(name("pub"), {"nft", "list", "chain", "ip", "vt41-watch", "forward"}));
  std::uint64_t total = 0;
  std::istringstream words(listed.output);
  std::string word;
  while (words >> word) {
    // The number follows the word: "packets 12 bytes 3400" and "packets 5 bytes 900" add up to 17.
    // A listing without the word gives 0.
    if (word == "packets") {
      std::uint64_t count = 0;
      words >> count;
      total += count;
    }
  }
  return total;
}

}  // namespace vortan::testing
