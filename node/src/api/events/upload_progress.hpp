// The upload-progress forwarder: the task that relays every update of the order service's
// upload-progress broadcast to the interface as `node://upload-progress`. A forwarder that falls
// behind skips the updates it lost and goes on with those still held; it never slows the uploads.
#pragma once

#include <memory>

#include "api/events/sink.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/task.hpp"
#include "features/orders/service.hpp"

namespace vortan::api::events {

// Runs until `token` fires or the broadcast closes (the order service is gone). `updates` is a
// receiver subscribed before the task starts, so that no update sent meanwhile is missed.
runtime::Task<void> forward_upload_progress(runtime::BroadcastReceiver<features::orders::UploadProgress> updates,
                                            std::shared_ptr<EventSink> sink, runtime::CancelToken token);

}  // namespace vortan::api::events
