#include "support/relay_server.hpp"
#include "support/paths.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace vortan::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

// Reads one line from the descriptor, waiting at most until the deadline; empty on timeout or EOF.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    const ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
}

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
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86'400);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("cannot make a test certificate");
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
  const auto write = [](const std::filesystem::path& path, const auto& write_pem) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), &std::fclose);
    if (!file || write_pem(file.get()) != 1) throw std::runtime_error("cannot write " + path.string());
  };
  write(files.certificate, [&](FILE* file) { return PEM_write_X509(file, certificate.get()); });
  write(files.key, [&](FILE* file) {
    return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

RelayServer::RelayServer(std::optional<TlsFiles> tls) : tls_(std::move(tls)) { start(0); }

RelayServer::~RelayServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a paused server must run to see the SIGTERM
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void RelayServer::start(std::uint16_t port) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string binary = VORTAN_RELAY_BINARY;
  std::vector<std::string> arguments = {binary, "--listen", listen};
  if (tls_) {
    arguments.insert(arguments.end(), {"--tls-cert", tls_->certificate.string(), "--tls-key", tls_->key.string()});
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + binary);
  }
  const std::string line = read_line(out[0], std::chrono::steady_clock::now() + kStartTimeout);
  const std::string_view prefix = "listening 127.0.0.1:";
  if (!line.starts_with(prefix)) {
    ::close(out[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the relay server did not start: " + line);
  }
  port_ = static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size())));
  reader_ = std::thread([this, fd = out[0]] { read_events(fd); });
}

void RelayServer::read_events(int fd) {
  while (true) {
    const std::string line = read_line(fd, std::chrono::steady_clock::time_point::max());
    if (line.empty()) break;
    if (auto event = parse_event(line)) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*event));
      changed_.notify_all();
    }
  }
  ::close(fd);
}

void RelayServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

void RelayServer::restart() {
  kill();
  start(port_);
}

std::size_t RelayServer::resident_bytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;  // "VmRSS:  1234 kB"
  }
  throw std::runtime_error("no resident size for the relay server");
}

void RelayServer::pause() { ::kill(pid_, SIGSTOP); }

void RelayServer::resume() { ::kill(pid_, SIGCONT); }

std::string RelayServer::url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

std::vector<RelayServer::Event> RelayServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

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
  return changed_.wait_for(lock, timeout, [&] { return condition(events_); });
}

RelayListServer::RelayListServer()
    : state_(std::make_shared<State>()), server_([state = state_](const std::string& target) {
        if (target != "/relays.json") return HttpServer::status(404, "Not Found");
        std::lock_guard lock(state->mutex);
        return HttpServer::body(state->document);
      }) {}

void RelayListServer::publish(const std::vector<std::string>& relay_urls) {
  std::string relays;
  for (const auto& url : relay_urls) {
    if (!relays.empty()) relays += ",";
    relays += R"({"iroh_relay":")" + url + R"(","signal":"ws://127.0.0.1:9/"})";
  }
  set_document(R"({"version":1,"relays":[)" + relays + "]}");
}

void RelayListServer::set_document(std::string document) {
  std::lock_guard lock(state_->mutex);
  state_->document = std::move(document);
}

std::string RelayListServer::url() const { return server_.url("/relays.json"); }

}  // namespace vortan::testing
