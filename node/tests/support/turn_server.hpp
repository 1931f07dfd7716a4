// coturn's TURN server started on a free loopback port with a generated configuration (one
// long-term user, relay ports on 127.0.0.1, loopback peers allowed) and stopped by its process id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::testing {

class TurnServer {
 public:
  // Whether coturn's program is there.
  static bool installed();

  // Throws std::runtime_error when the server does not start.
  TurnServer();
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "turn:127.0.0.1:{port}?transport=udp".
  std::string url() const;
  const std::string& username() const { return username_; }
  const std::string& credential() const { return credential_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::string username_ = "caller";
  std::string credential_ = "turn-secret";
  std::unique_ptr<Child> child_;
};

}  // namespace vortan::testing
