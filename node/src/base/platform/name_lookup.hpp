// Name look-ups through the system's resolver that end when they are meant to. A getaddrinfo call
// that has begun cannot be stopped (cancelling Asio's resolver only drops its answer once it comes,
// and Asio runs every look-up of a context on one thread, so one silent name holds them all). Each
// look-up here runs on a detached thread of its own and the caller stops waiting at its limit or
// when its wait is cancelled; an answer that comes later is dropped. What a list of names can hold
// is bounded: one look-up per name at a time (callers of the same name share its answer) and
// kMaxLookupsInFlight in all. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"

namespace vortan::platform {

// Look-ups whose getaddrinfo runs at once, answered or not; beyond them a new name gets nothing at
// once, until one of them ends (the system's resolver gives up on a silent server after some
// seconds).
inline constexpr std::size_t kMaxLookupsInFlight = 32;

// The addresses of `host` in the resolver's order, without repeats; an IP address literal (IPv6
// without brackets) answers itself without a look-up. None when the name does not resolve, when
// `limit` passes first, or when kMaxLookupsInFlight other names are being looked up. Cancellable:
// a cancelled wait ends at once (operation_aborted). Never fails otherwise.
runtime::Task<std::vector<boost::asio::ip::address>> look_up(std::string host, runtime::Duration limit);

}  // namespace vortan::platform
