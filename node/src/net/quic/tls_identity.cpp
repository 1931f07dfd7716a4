/*
 * Builds a self-signed Ed25519 certificate once, in the constructor, and keeps it with its key in
 * one set of GnuTLS credentials. Each session is then pointed at those credentials by configure,
 * so the identity must outlive the sessions it set up. On the other side of the exchange, peer_key
 * reads the key back out of the certificate the peer presented, so it has an answer only once that
 * certificate has arrived.
 */
#include "net/quic/tls_identity.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string>

#include "base/error.hpp"

namespace vortan::net::quic {

namespace {

// TLS 1.3 alone, with QUIC's mandatory ciphers; the middlebox compatibility mode has no place in QUIC.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305";

// GnuTLS reports errors as negative codes; zero and positive results pass.
void check(int code, std::string_view step) {
  if (code < 0) throw NodeError::network(std::string(step) + ": " + gnutls_strerror(code));
}

// Releases the key on every way out of the constructor, including a throw from check.
struct PrivateKey {
  gnutls_x509_privkey_t key = nullptr;
  ~PrivateKey() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

struct Certificate {
  gnutls_x509_crt_t crt = nullptr;
  ~Certificate() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

// Borrows the bytes without copying, so they must stay alive while the datum is used. The cast
// only satisfies GnuTLS's non-const field.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

}  // namespace

TlsIdentity::TlsIdentity(const NodeKey& key) {
  PrivateKey secret;
  check(gnutls_x509_privkey_init(&secret.key), "private key");
  const gnutls_datum_t public_part = datum(key.public_key());
  const gnutls_datum_t secret_part = datum(key.secret_bytes());
  // An Ed25519 public key is a single value, passed as x; the y argument stays null.
  check(gnutls_x509_privkey_import_ecc_raw(secret.key, GNUTLS_ECC_CURVE_ED25519, &public_part, nullptr, &secret_part),
        "private key");

  Certificate certificate;
  check(gnutls_x509_crt_init(&certificate.crt), "certificate");
  check(gnutls_x509_crt_set_version(certificate.crt, 3), "certificate");
  std::array<std::uint8_t, 8> serial{};
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "certificate serial");
  // DER integers are signed, so a set top bit would read as negative: 0x9c becomes 0x1c.
  serial[0] &= 0x7f;  // a positive serial number
  check(gnutls_x509_crt_set_serial(certificate.crt, serial.data(), serial.size()), "certificate");
  check(gnutls_x509_crt_set_activation_time(certificate.crt, std::time(nullptr) - 86'400), "certificate");
  check(gnutls_x509_crt_set_expiration_time(certificate.crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION), "certificate");
  static constexpr char kName[] = "vortan-node";
  // The length leaves out the terminating zero: 12 bytes in the array, 11 in the name.
  check(gnutls_x509_crt_set_dn_by_oid(certificate.crt, GNUTLS_OID_X520_COMMON_NAME, 0, kName, sizeof kName - 1),
        "certificate");
  check(gnutls_x509_crt_set_key(certificate.crt, secret.key), "certificate");
  // Signing comes last, since the signature covers the fields set above. The certificate is its
  // own issuer.
  check(gnutls_x509_crt_sign2(certificate.crt, certificate.crt, secret.key, GNUTLS_DIG_SHA512, 0), "certificate");

  check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
  const int set = gnutls_certificate_set_x509_key(credentials_, &certificate.crt, 1, secret.key);
  // A constructor that throws never runs the destructor, so the credentials are freed here before
  // check throws.
  if (set < 0) {
    gnutls_certificate_free_credentials(credentials_);
    check(set, "credentials");
  }
}

TlsIdentity::~TlsIdentity() { gnutls_certificate_free_credentials(credentials_); }

// Stops at the first failing step and returns its code, which can leave the session partly set up.
int TlsIdentity::configure(gnutls_session_t session, bool server, std::string_view alpn,
                           gnutls_certificate_verify_function* check_peer) const {
  int code = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                    : ngtcp2_crypto_gnutls_configure_client_session(session);
  // The ngtcp2 helper's failure value is not a GnuTLS code, so it is turned into one for the
  // caller.
  if (code != 0) return GNUTLS_E_INTERNAL_ERROR;
  if ((code = gnutls_priority_set_direct(session, kPriority, nullptr)) < 0) return code;
  if ((code = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_)) < 0) return code;
  // A server does not ask for a client certificate by default; without this, peer_key would find
  // none.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session, check_peer);
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                          static_cast<unsigned>(alpn.size())};
  return gnutls_alpn_set_protocols(session, &protocol, 1, server ? GNUTLS_ALPN_MANDATORY : 0);
}

std::optional<EndpointId> peer_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return std::nullopt;
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) return std::nullopt;
  Certificate certificate;
  if (gnutls_x509_crt_init(&certificate.crt) < 0) return std::nullopt;
  // The first entry of the chain is the peer's own certificate, in DER form.
  if (gnutls_x509_crt_import(certificate.crt, &chain[0], GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
  if (gnutls_x509_crt_get_pk_algorithm(certificate.crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) return std::nullopt;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  gnutls_datum_t y{};
  if (gnutls_x509_crt_get_pk_ecc_raw(certificate.crt, &curve, &x, &y) < 0) return std::nullopt;
  std::optional<EndpointId> id;
  // The size check keeps the copy below from reading past the key GnuTLS returned.
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    id.emplace();
    std::memcpy(id->data(), x.data, 32);
  }
  // GnuTLS allocated both values for the caller, so they are freed whether or not the key was
  // accepted.
  gnutls_free(x.data);
  gnutls_free(y.data);
  return id;
}

}  // namespace vortan::net::quic
