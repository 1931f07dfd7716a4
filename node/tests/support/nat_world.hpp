// A small internet in network namespaces, for the NAT tests (needs root): a "public" namespace
// that routes between two home routers and holds the relay server (its links shaped to 80 Mbit/s
// for TCP) and a STUN server of our own on 198.18.0.1, and behind each router (a NAT namespace with nftables masquerade) one node's
// namespace. Every name starts "vt41-" and carries this process's id; the world removes its
// namespaces (and with them their links and nftables tables) when it goes, and at start it removes
// those of earlier runs whose process is gone. Not safe for use from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace vortan::testing {

class NatWorld {
 public:
  enum class Mapping {
    PortPreserving,       // one public port per private one, whatever the destination
    NewPortPerDestination,  // a new public port for every destination
  };
  enum class Side { A, B };

  // Builds the namespaces and starts the servers. Throws std::runtime_error with the failing
  // command's output.
  NatWorld(Mapping a, Mapping b);
  ~NatWorld();
  NatWorld(const NatWorld&) = delete;
  NatWorld& operator=(const NatWorld&) = delete;

  // Whether this process may build one (root, with ip and nft on the path).
  static bool available();

  std::string relay_url() const { return "http://198.18.0.1:7000/"; }
  std::string stun_address() const { return "198.18.0.1:3478"; }
  // The node namespace of a side.
  std::string node_namespace(Side side) const;
  // The argument vector that runs `argv` inside the namespace.
  std::vector<std::string> inside(const std::string& ns, std::vector<std::string> argv) const;

  // The routes between the two routers are removed: a direct path between the nodes breaks, the
  // relay still reaches both.
  void remove_direct_routes();
  // UDP between the two routers' public addresses is dropped (true) or passes again (false).
  void block_direct(bool blocked);
  // UDP datagrams the public namespace has forwarded between the two routers so far.
  std::uint64_t direct_datagrams();

 private:
  void run(const std::vector<std::string>& argv);
  // Stops the servers and removes the namespaces made so far.
  void tear_down();
  std::string name(const std::string& part) const;

  std::string id_;
  std::vector<std::string> namespaces_;
  std::unique_ptr<Child> relay_;
  std::unique_ptr<Child> stun_;
};

}  // namespace vortan::testing
