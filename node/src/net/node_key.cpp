/*
 * Loads or creates the node's Ed25519 key and signs with it through OpenSSL. load_node_key reads
 * the stored secret, or generates one and writes it out; both ways pass through from_secret, which
 * derives the public key and builds the OpenSSL key object that sign uses. The three values sit
 * together in a heap-held Parts and stay fixed once from_secret returns, so the const methods
 * share no state that changes.
 */
#include "net/node_key.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/secret.hpp"

namespace vortan::net {

namespace {

constexpr std::size_t kSecretBytes = 32;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Callers pass last_error() as an argument, so errno is captured before the string work here can
// change it.
NodeError io_error(const std::error_code& code, const std::filesystem::path& path) {
  return NodeError::io(code, path.string() + ": " + code.message());
}

// Closes the descriptor when it goes out of scope.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's first bytes, at most one more than a key has; none when the file does not exist.
std::optional<SecretBytes> read_key_file(const std::filesystem::path& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw io_error(last_error(), path);
  }
  // The extra byte of room tells a longer file from an exact one: a 40-byte file fills 33 bytes, a
  // 32-byte file stops at 32, and only the second passes the size check in load_node_key.
  SecretBytes bytes(kSecretBytes + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw io_error(last_error(), path);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return SecretBytes(bytes.view().first(filled));
}

// Creates the folder on the first start; the key file is replaced whole, readable by its owner alone.
void write_key_file(const std::filesystem::path& data_dir, std::span<const std::uint8_t, 32> secret) {
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) throw io_error(error, data_dir);
  files::write_private_file(data_dir / kNodeKeyFile, secret);
}

}  // namespace

// Owns `pkey`, so copying is barred: two copies would free it twice. EVP_PKEY_free accepts null,
// which covers a setup that failed.
struct NodeKey::Parts {
  SecretBytes secret;
  EndpointId public_key{};
  EVP_PKEY* pkey = nullptr;

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() { EVP_PKEY_free(pkey); }
};

NodeKey::NodeKey(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defaulted here, where Parts is complete, because unique_ptr needs the full type to delete it. A
// moved-from key has no parts and may only be assigned to or destroyed.
NodeKey::NodeKey(NodeKey&&) noexcept = default;
NodeKey& NodeKey::operator=(NodeKey&&) noexcept = default;
NodeKey::~NodeKey() = default;

NodeKey NodeKey::from_secret(std::span<const std::uint8_t, 32> secret) {
  auto parts = std::make_unique<Parts>();
  parts->secret = SecretBytes(secret);
  parts->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, parts->secret.data(), parts->secret.size());
  // `length` goes in as the room in the buffer and comes back as the bytes written, hence the
  // second comparison.
  std::size_t length = parts->public_key.size();
  if (!parts->pkey || EVP_PKEY_get_raw_public_key(parts->pkey, parts->public_key.data(), &length) != 1 ||
      length != parts->public_key.size()) {
    throw NodeError::coded("Ed25519 key setup failed.", ErrorCode::Crypto);
  }
  return NodeKey(std::move(parts));
}

NodeKey NodeKey::generate() {
  SecretBytes secret(kSecretBytes);
  if (RAND_priv_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    throw NodeError::io(std::make_error_code(std::errc::io_error), "the system's secure random source failed");
  }
  return from_secret(secret.view().first<kSecretBytes>());
}

const EndpointId& NodeKey::public_key() const { return parts_->public_key; }

std::span<const std::uint8_t, 32> NodeKey::secret_bytes() const { return parts_->secret.view().first<kSecretBytes>(); }

std::array<std::uint8_t, 64> NodeKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> signature{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = signature.size();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through one
  // EVP_DigestSign call. The context is local to the call; only `pkey` is shared.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, parts_->pkey) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    throw NodeError::coded("Ed25519 signing failed.", ErrorCode::Crypto);
  }
  return signature;
}

NodeKey load_node_key(const std::filesystem::path& data_dir) {
  auto stored = read_key_file(data_dir / kNodeKeyFile);
  if (stored && stored->size() == kSecretBytes) return NodeKey::from_secret(stored->view().first<kSecretBytes>());
  // A read that threw has already left, so an unreadable file is not replaced. The key is written
  // before it is returned: if the write fails, the node does not start under an id it would lose.
  NodeKey key = NodeKey::generate();
  write_key_file(data_dir, key.secret_bytes());
  return key;
}

NodeKey node_secret_key(const NodeKey& key) { return NodeKey::from_secret(key.secret_bytes()); }

}  // namespace vortan::net
