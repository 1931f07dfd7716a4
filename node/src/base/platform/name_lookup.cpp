#include "base/platform/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/runtime/race.hpp"
#include "base/runtime/watch.hpp"

namespace vortan::platform {

namespace asio = boost::asio;
using Addresses = std::vector<asio::ip::address>;

namespace {

// One getaddrinfo under way: its answer, none until it comes.
struct Running {
  runtime::WatchSender<std::shared_ptr<const Addresses>> answer{nullptr};
};

// The look-ups under way by name, and how many of them each party started. Never destroyed: a
// detached look-up may end after the program's statics are gone.
struct Registry {
  std::mutex mutex;  // guards running and started
  std::map<std::string, std::shared_ptr<Running>> running;
  std::array<std::size_t, 3> started{};  // by LookupParty
};

Registry& registry() {
  static auto* const held = new Registry;
  return *held;
}

Addresses system_look_up(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address: the socket type only picks which entries come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Addresses found;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    asio::ip::address address;
    if (entry->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type bytes;
      std::copy_n(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr),
                  bytes.size(), bytes.begin());
      address = asio::ip::address_v4(bytes);
    } else if (entry->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(reinterpret_cast<const unsigned char*>(&v6->sin6_addr), bytes.size(), bytes.begin());
      address = asio::ip::address_v6(bytes, v6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
  }
  ::freeaddrinfo(list);
  return found;
}

// The look-up of the name under way, whoever started it, else one started for `party`; null when
// the party's look-ups in flight are at their bound or no thread can be had.
std::shared_ptr<Running> join_or_start(const std::string& host, LookupParty party) {
  auto& held = registry();
  std::lock_guard lock(held.mutex);
  if (const auto found = held.running.find(host); found != held.running.end()) return found->second;
  auto& started = held.started[static_cast<std::size_t>(party)];
  if (started >= max_lookups_in_flight(party)) return nullptr;
  auto running = std::make_shared<Running>();
  held.running.emplace(host, running);
  ++started;
  try {
    std::thread([host, party, running] {
      auto found = std::make_shared<const Addresses>(system_look_up(host));
      {
        std::lock_guard done(registry().mutex);
        registry().running.erase(host);
        --registry().started[static_cast<std::size_t>(party)];
      }
      running->answer.send(std::move(found));
    }).detach();
  } catch (const std::system_error&) {
    held.running.erase(host);
    --started;
    return nullptr;
  }
  return running;
}

runtime::Task<Addresses> answer_of(std::shared_ptr<Running> running) {
  auto receiver = running->answer.subscribe();
  while (true) {
    if (const auto answer = receiver.borrow_and_update()) co_return *answer;
    if (!co_await receiver.changed()) co_return Addresses{};
  }
}

}  // namespace

runtime::Task<LookupAnswer> look_up(std::string host, LookupParty party, runtime::Duration limit) {
  boost::system::error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return LookupAnswer{.addresses = {literal}, .refused = false};
  auto running = join_or_start(host, party);
  if (!running) co_return LookupAnswer{.addresses = {}, .refused = true};
  static const runtime::SystemClock clock;
  auto answer = answer_of(std::move(running));
  auto outcome = co_await runtime::race(std::move(answer), clock.sleep(limit));
  if (outcome.index() != 0) co_return LookupAnswer{};
  co_return LookupAnswer{.addresses = std::move(std::get<0>(outcome)), .refused = false};
}

}  // namespace vortan::platform
