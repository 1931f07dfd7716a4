/*
 * Relays in a single loop: each round waits for a broadcast result or the token, and an update is
 * converted to JSON and emitted before the next receive.
 */
#include "api/events/upload_progress.hpp"

#include <nlohmann/json.hpp>

#include <variant>

#include "api/events/publisher.hpp"
#include "api/views/records.hpp"
#include "base/runtime/waits.hpp"

namespace vortan::api::events {

runtime::Task<void> forward_upload_progress(runtime::BroadcastReceiver<features::orders::UploadProgress> updates,
                                            std::shared_ptr<EventSink> sink, runtime::CancelToken token) {
  for (;;) {
    auto received = co_await runtime::recv_broadcast_or_cancel(token, updates);
    if (!received || std::holds_alternative<runtime::Closed>(*received)) co_return;
    // Any other result neither ends the loop nor emits; the next receive follows.
    if (const auto* update = std::get_if<features::orders::UploadProgress>(&*received)) {
      sink->emit(kUploadProgressEvent, views::upload_progress_json(*update));
    }
  }
}

}  // namespace vortan::api::events
