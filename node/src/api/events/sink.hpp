// The emitter through which the node pushes `node://` events to the interface: the desktop shell
// gives the node one, and the status publisher and the commands emit through it.
// Implementations are called from any runtime thread at once and must guard themselves. A sink is
// held by shared_ptr: background work that a command starts keeps its own reference to it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

namespace vortan::api::events {

class EventSink : public std::enable_shared_from_this<EventSink> {
 public:
  virtual ~EventSink() = default;

  // Pushes one event (its name, "node://" and kebab-case) with its one JSON value. Never fails:
  // an event that cannot be delivered is dropped.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Whether anything listens: the desktop's sink always does. The node starts its event
  // publishers only for a live sink.
  virtual bool is_live() const = 0;
};

}  // namespace vortan::api::events
