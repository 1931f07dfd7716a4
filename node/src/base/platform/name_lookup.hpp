// Name look-ups through the system's resolver that end when they are meant to. A getaddrinfo call
// that has begun cannot be stopped (cancelling Asio's resolver only drops its answer once it comes,
// and Asio runs every look-up of a context on one thread, so one silent name holds them all). Each
// look-up here runs on a detached thread of its own and the caller stops waiting at its limit or
// when its wait is cancelled; an answer that comes later is dropped. What a list of names can hold
// is bounded: one look-up per name at a time (callers of the same name share its answer) and a
// number in flight for each party that chose names, so that the names one party chose never shut
// out another's, nor the node's own. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"

namespace vortan::platform {

// Who chose a name, and so which budget of look-ups in flight it counts against: the node itself
// (its chain endpoint and its relay list's address, from its configuration), the relay list's
// publisher (its relays, signalling and ICE servers), or peers (the relays their addresses name).
enum class LookupParty { Own, RelayList, Peers };

// Look-ups of the party's names whose getaddrinfo runs at once, answered or not; beyond them a new
// name of that party is refused at once, until one of them ends (the system's resolver gives up on
// a silent server after some seconds). Other parties' look-ups are not counted.
constexpr std::size_t max_lookups_in_flight(LookupParty party) {
  switch (party) {
    case LookupParty::Own:
      return 8;
    case LookupParty::RelayList:
      return 16;
    case LookupParty::Peers:
      return 8;
  }
  return 0;
}

struct LookupAnswer {
  // In the resolver's order, without repeats; none when the name does not resolve, when the limit
  // passed first, or when the look-up was refused.
  std::vector<boost::asio::ip::address> addresses;
  // No look-up ran: the party's look-ups in flight are at their bound, or no thread could be had.
  bool refused = false;
};

// The addresses of `host`, a name `party` chose; an IP address literal (IPv6 without brackets)
// answers itself without a look-up. Cancellable: a cancelled wait ends at once
// (operation_aborted). Never fails otherwise.
runtime::Task<LookupAnswer> look_up(std::string host, LookupParty party, runtime::Duration limit);

}  // namespace vortan::platform
