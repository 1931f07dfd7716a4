// A long, lossy link in network namespaces, for the transfer tests across it (needs root, ip, nft,
// vde_switch and wirefilter): an owner's namespace joined to a router by a wire emulator that
// delays each direction by half the round trip, an nftables rule on the router that drops a share
// of the packets each way at random, and behind the router on plain links a provider's namespace
// and one with the relay server and a STUN server of our own on 10.77.3.2. Every name starts
// "vtsl-" and carries this process's id; the link removes what it made when it goes, and at start
// what earlier runs whose process is gone left behind. Not safe for use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support/process.hpp"

namespace vortan::testing {

class ShapedLink {
 public:
  // Builds the namespaces and starts the servers. Throws std::runtime_error with the failing
  // command's output.
  ShapedLink(std::chrono::milliseconds round_trip, unsigned loss_percent);
  ~ShapedLink();
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  // Whether this process may build one (root, with ip, nft, vde_switch and wirefilter on the path).
  static bool available();

  std::string relay_url() const { return "http://10.77.3.2:7000/"; }
  std::string stun_address() const { return "10.77.3.2:3478"; }
  std::string owner_namespace() const { return name("o"); }
  std::string provider_namespace() const { return name("p"); }
  // The packets the owner's side has put on the shaped link so far.
  std::uint64_t owner_sent_packets();
  // The argument vector that runs `argv` inside the namespace.
  std::vector<std::string> inside(const std::string& ns, std::vector<std::string> argv) const;

 private:
  void run(const std::vector<std::string>& argv);
  void tear_down();
  std::string name(const std::string& part) const;

  std::string id_;
  std::filesystem::path dir_;  // the emulator's sockets and pid files
  std::vector<std::string> namespaces_;
  std::unique_ptr<Child> relay_;
  std::unique_ptr<Child> stun_;
};

}  // namespace vortan::testing
