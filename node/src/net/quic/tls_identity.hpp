// The endpoint's TLS 1.3 identity: a self-signed X.509 certificate over the node's Ed25519 key, made
// at start, that both sides of every connection present. A peer is known by the Ed25519 public key
// of its certificate; the handshake's CertificateVerify proves that it holds the secret half, so
// the certificate's own signature and dates carry no meaning. Immutable once made; safe to share
// between threads.
#pragma once

#include <gnutls/gnutls.h>

#include <optional>
#include <string_view>

#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"

namespace vortan::net::quic {

class TlsIdentity {
 public:
  // Throws NodeError (kind Network) with GnuTLS's message when the certificate cannot be made.
  explicit TlsIdentity(const NodeKey& key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // Sets up `session` for QUIC: TLS 1.3 only, no session tickets (every handshake proves both
  // keys again), this node's certificate, the peer's certificate required, and `alpn` as the one
  // protocol (mandatory on a server). `check_peer` runs during the handshake with the session; a
  // non-zero return aborts it. Returns GnuTLS's error code, 0 on success.
  int configure(gnutls_session_t session, bool server, std::string_view alpn,
                gnutls_certificate_verify_function* check_peer) const;

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The Ed25519 public key of the peer's certificate; none when it sent none or another kind of key.
std::optional<EndpointId> peer_key(gnutls_session_t session);

}  // namespace vortan::net::quic
