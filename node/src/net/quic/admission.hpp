// The counts the admission of incoming connections keeps: what is held in total, in handshake, per
// source, per network prefix and per peer, and the caps a new handshake is held to. The core owns
// one (`QuicEndpoint::Core::admission`); guarded by the core's mutex. Private to net/quic.
#pragma once

#include <cstddef>
#include <map>

#include "net/quic/connection.hpp"
#include "net/quic/quic.hpp"

namespace vortan::net::quic {

struct IncomingAdmission {
  explicit IncomingAdmission(const QuicSettings& caps) : settings(caps) {}

  // Whether a new handshake from `source` stays within the caps; one `proven` by its Retry token
  // is not held to the total of handshakes, and takes the place of another (handshake_victim).
  bool admits(const SourceKey& source, const PrefixKey& prefix, bool proven) const;
  // Whether a holder of `holder` connections gives one up to a newcomer that holds `newcomer`.
  static bool gives_way(std::size_t newcomer, std::size_t holder);
  // The connection no longer counts as a handshake.
  void leave_handshake(Conn& conn);
  // The connection no longer counts at all.
  void release_admission(Conn& conn);

  const QuicSettings& settings;
  // Held in total, handshakes among them, and per source and per peer (sources and peers with
  // none held are not kept).
  std::size_t incoming = 0;
  std::size_t incoming_handshakes = 0;
  std::map<SourceKey, SourceCount> incoming_sources;
  std::map<PrefixKey, std::size_t> incoming_prefixes;
  std::map<EndpointId, std::size_t> incoming_peers;
  std::size_t incoming_established = 0;  // admitted for their peer
};

}  // namespace vortan::net::quic
