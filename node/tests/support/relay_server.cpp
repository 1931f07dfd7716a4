/*
 * Runs the relay as a child process and turns the lines it prints into a list of events under a
 * lock. start() launches the child, reads the first line to learn the port, and only then gives
 * the output to a reader thread. kill() and the destructor end the child before they join that
 * thread, because the thread leaves its loop only when the output ends. The relay list server
 * shares its document with the HTTP handler through a state object that both own.
 */
#include "support/relay_server.hpp"
#include "support/paths.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace vortan::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

// "1500 registered ab12" gives at_ns 1500, registered true and id "ab12". A line with fewer than
// three words, no leading number or another second word gives nothing, so other output of the
// relay is passed over.
std::optional<RelayServer::Event> parse_event(const std::string& line) {
  std::istringstream words(line);
  RelayServer::Event event;
  std::string what;
  if (!(words >> event.at_ns >> what >> event.id)) return std::nullopt;
  if (what != "registered" && what != "unregistered") return std::nullopt;
  event.registered = what == "registered";
  return event;
}

}  // namespace

TlsFiles make_localhost_certificate(const std::filesystem::path& folder) {
  TlsFiles files{folder / "localhost.pem", folder / "localhost-key.pem"};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
  if (!key || !certificate) throw std::runtime_error("cannot make a test certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that may carry the
  // extensions added below.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  // Valid from an hour ago until a day from now, so a small difference between clocks does not
  // make it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86'400);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer is a copy of the subject, so the common name has to be in place before this call.
  X509_set_issuer_name(certificate.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  // Clients match the host name against the alternative name, and CA:TRUE lets the certificate
  // serve as its own trust root.
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("cannot make a test certificate");
    X509_add_ext(certificate.get(), extension, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
  }
  // The signature covers all the fields set above, so a change made after this point would break
  // it.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
  const auto write = [](const std::filesystem::path& path, const auto& write_pem) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file || write_pem(file.get()) != 1) throw std::runtime_error("cannot write " + path.string());
  };
  write(files.certificate, [&](FILE* file) { return PEM_write_X509(file, certificate.get()); });
  write(files.key, [&](FILE* file) {
    // No cipher and no passphrase: the key is written unencrypted, so the relay can load it
    // without a prompt.
    return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

RelayServer::RelayServer(std::optional<TlsFiles> tls, std::vector<std::string> public_hosts)
    : tls_(std::move(tls)), public_hosts_(std::move(public_hosts)) {
  start(0);
}

RelayServer::~RelayServer() {
  // The child has to end first: the reader blocks in read_line() and would otherwise never be
  // joined.
  if (child_) child_->stop();
  if (reader_.joinable()) reader_.join();
}

void RelayServer::start(std::uint16_t port) {
  std::vector<std::string> arguments = {VORTAN_RELAY_BINARY, "--listen", "127.0.0.1:" + std::to_string(port)};
  if (tls_) {
    arguments.insert(arguments.end(), {"--tls-cert", tls_->certificate.string(), "--tls-key", tls_->key.string()});
  }
  for (const auto& name : public_hosts_) arguments.insert(arguments.end(), {"--public-host", name});
  // This replaces the previous child, which the reader thread uses without a lock; that thread
  // must have been joined by then, as kill() does.
  child_ = std::make_unique<Child>(arguments);
  std::string line;
  try {
    line = child_->read_line(std::chrono::steady_clock::now() + kStartTimeout);
  } catch (const std::runtime_error&) {
    // no line in time: reported below like a wrong one
  }
  const std::string_view prefix = "listening 127.0.0.1:";
  if (!line.starts_with(prefix)) {
    child_->kill();
    throw std::runtime_error("the relay server did not start: " + line);
  }
  port_ = static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size())));
  // Started only after the first line was taken, so two threads never read the child's output at
  // once.
  reader_ = std::thread([this] { read_events(); });
}

void RelayServer::read_events() {
  while (true) {
    const std::string line = child_->read_line();
    // An empty line stands for the end of the output. Joining the reader depends on this exit.
    if (line.empty()) break;
    if (auto event = parse_event(line)) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*event));
      changed_.notify_all();
    }
  }
}

void RelayServer::kill() {
  if (child_) child_->kill();
  // Once joined, the reader adds no more events, so the list stays still until the next start().
  if (reader_.joinable()) reader_.join();
}

void RelayServer::restart() {
  kill();
  // Back on its own port, which another program may take while it is free: a few tries, in case
  // that program only passes through it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    try {
      start(port_);
      return;
    } catch (const std::runtime_error&) {
      // The clock is checked only after a failed try, and one try may itself wait kStartTimeout. A
      // try begun just before the 10 seconds are over can stretch the whole wait to about 20.
      if (std::chrono::steady_clock::now() > until) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

std::size_t RelayServer::resident_bytes() const { return testing::resident_bytes(child_->pid()); }

void RelayServer::pause() { child_->signal(SIGSTOP); }

void RelayServer::resume() { child_->signal(SIGCONT); }

std::string RelayServer::url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

std::vector<RelayServer::Event> RelayServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Replays the events in order: a registered, b registered, a unregistered leaves only b. Events
// outlive a restart, so an id whose relay was killed before it printed the "unregistered" line
// stays in the set.
std::set<std::string> RelayServer::registered() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> ids;
  for (const auto& event : events_) {
    if (event.registered) {
      ids.insert(event.id);
    } else {
      ids.erase(event.id);
    }
  }
  return ids;
}

bool RelayServer::wait_for(const std::function<bool(const std::vector<Event>&)>& condition,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tried before any waiting, so events that already satisfy it return at once.
  // It runs with mutex_ held and must not call events() or registered(), which would lock it
  // again.
  return changed_.wait_for(lock, timeout, [&] { return condition(events_); });
}

RelayListServer::RelayListServer()
    : state_(std::make_shared<State>()), server_([state = state_](const std::string& target) {
        if (target != "/relays.json") return HttpServer::status(404, "Not Found");
        std::lock_guard lock(state->mutex);
        return HttpServer::body(state->document);
      }) {}

// The URLs are put in unescaped and must hold no quotes or backslashes. An empty list gives a
// valid document with no relays.
void RelayListServer::publish(const std::vector<std::string>& relay_urls) {
  std::string relays;
  for (const auto& url : relay_urls) {
    if (!relays.empty()) relays += ",";
    relays += R"({"iroh_relay":")" + url + R"(","signal":"ws://127.0.0.1:9/"})";
  }
  set_document(R"({"version":1,"relays":[)" + relays + "]}");
}

// The text is not checked, so a test can also serve a malformed document; it counts from the next
// request on.
void RelayListServer::set_document(std::string document) {
  std::lock_guard lock(state_->mutex);
  state_->document = std::move(document);
}

std::string RelayListServer::url() const { return server_.url("/relays.json"); }

}  // namespace vortan::testing
