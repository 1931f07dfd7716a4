// The offer's automatic matching as the provider wants it: the user's last word on it (the
// set_auto_match command, a posting's flag), held back while hosting is off or the storage folder
// cannot be used. One task of the node brings the offer on chain to what is wanted now, whatever
// changed it (the switch, the folder, a stop before the chain took a change), and tries again until
// the chain takes it; the proof pass and the commands never wait for it. Every write of the offer's
// matching, the task's and the commands', decides its flag while the offer's writes are held, so
// that the one posted last carries what was wanted last, whatever the order the chain mines in.
// Safe from any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/node_state.hpp"
#include "features/offers/types.hpp"

namespace vortan::app {

// The user's last word on automatic matching: "1" on, "0" off. Without one (a node that kept the
// offer's matching as it stood), the offer's flag counts, or "on" while the switch holds it back.
inline constexpr std::string_view kAutoMatchWantedSetting = "hosting.auto_match_wanted";

// What may have changed what the offer's matching should be.
enum class MatchingChange {
  // Hosting went off, or the folder cannot be used: the offer may have to leave matching.
  MayLeave,
  // Hosting went on, or the folder is back: the offer may have matching to get back.
  MayReturn,
};

// Tells the task that keeps the offer's matching to look again, starting it unless it runs. A
// possible return starts it only when the user's word is "on"; a node without an in-node wallet
// has no offer of its own to change and starts nothing. Throws NodeError: Db.
runtime::Task<void> request_matching(NodeState& node, MatchingChange change);

// Hosting went off: the offer's leave of automatic matching is owed, across a stop too, until the
// task has seen to it, and the task is told. Nothing without an in-node wallet. Throws NodeError: Db.
runtime::Task<void> owe_matching_leave(NodeState& node);

// A leave still owed (one the task could not make: no storage folder, a stop) is asked of the
// task again. For a folder just installed, and the start. Throws NodeError: Db.
runtime::Task<void> make_owed_leave(NodeState& node);

// The task that keeps the offer's matching has nothing left to do (or never ran).
runtime::Task<bool> matching_settled(NodeState& node);

// The set_auto_match command: records the word and posts the offer with it, held back as above.
// While the offer may not match and the chain holds it out of matching, the word is only recorded,
// "on" as "off", to be given back once it may: nothing is sent and none is returned. Otherwise the
// transaction hash; the offer service's errors ("No offer has been posted yet." records nothing).
runtime::Task<std::optional<std::string>> set_auto_match_as_asked(NodeState& node, const HostHandles& handles,
                                                                 bool enabled);

// The user's automatic matching as the node keeps it for the offer, and, while an "on" is held
// back, what holds it back.
struct AutoMatchWish {
  bool wanted = false;
  std::optional<std::string> waits;
};

// The wish beside the offer's flag on chain (`current`), as the window shows the switch.
runtime::Task<AutoMatchWish> auto_match_wish(NodeState& node, const HostHandles& handles, bool current);

// The post_offer command's posting: the terms, their flag recorded as the user's word and held
// back as above once the terms have passed the offer service's checks (a refused posting records
// nothing). An "off" posted while an "on" is held back is the chain's off that the offer form
// shows, and leaves the word as it was. Returns the transaction hash.
runtime::Task<std::string> publish_offer_as_asked(NodeState& node, const HostHandles& handles,
                                                  features::offers::OfferInput terms);

}  // namespace vortan::app
