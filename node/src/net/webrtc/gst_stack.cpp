#include "net/webrtc/gst_stack.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <openssl/crypto.h>
#include <malloc.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/sentences.hpp"
#include "base/runtime/bounded_queue.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"

namespace vortan::net::webrtc {

namespace {

namespace asio = boost::asio;
using runtime::Task;

// What a thread of ours writes before it gives GLib or GStreamer a job, a handler or a promise, and
// what their threads then read of it in our callbacks. The libraries order the two with locks of
// their own, made of atomics and futexes in code that ThreadSanitizer does not see, so our code
// keeps that order itself: each hand-over adds to this counter (release) before the library has
// the data, and each callback reads it (acquire) before it touches any. The library's own order
// makes the read see the addition, and with it everything written before the hand-over.
std::atomic<std::uint64_t> hand_overs{0};

// Requires: everything the library's thread will read is written.
void hand_over() { hand_overs.fetch_add(1, std::memory_order_release); }

// Requires: called on the library's thread before the callback reads what was handed over.
void take_over() { static_cast<void>(hand_overs.load(std::memory_order_acquire)); }

// A main context of GStreamer's own, run for the rest of the process by a thread of its own, on
// which it is the thread default. Pipelines are built and webrtcbin's action signals emitted
// there, so whatever GStreamer or libnice attaches to the current thread's context is dispatched
// there too. GLib's default main context is never iterated here: in the desktop program it is
// GTK's and WebKit's, and a second thread iterating it runs their sources off the main thread.
// Never destroyed, since a job on it may hold the last connection. Safe from any thread.
class GstThread {
 public:
  GstThread() : context_(g_main_context_new()) {
    std::thread([context = context_] {
      pthread_setname_np(pthread_self(), "gstreamer");
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }
  GstThread(const GstThread&) = delete;
  GstThread& operator=(const GstThread&) = delete;

  // Runs `work` on the thread and resumes the caller with its end, rethrowing what it threw.
  // `work` owns what it uses: a caller whose wait is cancelled leaves it to run on its own.
  Task<void> run(std::function<void()> work) {
    auto channel = runtime::oneshot<std::exception_ptr>();
    struct Job {
      std::function<void()> work;
      runtime::OneShotSender<std::exception_ptr> done;
    };
    auto* handed = new Job{std::move(work), std::move(channel.first)};
    hand_over();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          take_over();
          auto* job = static_cast<Job*>(data);
          std::exception_ptr error;
          try {
            job->work();
          } catch (...) {
            error = std::current_exception();
          }
          job->done.send(error);
          return G_SOURCE_REMOVE;
        },
        handed, [](gpointer data) {
          take_over();
          delete static_cast<Job*>(data);
        });
    auto outcome = co_await channel.second.recv();
    if (!outcome) throw NodeError::network("GStreamer's thread has stopped");
    if (*outcome) std::rethrow_exception(*outcome);
  }

 private:
  GMainContext* context_;
};

// GStreamer's streaming threads (its DTLS element's among them) call OpenSSL, which keeps an
// error queue and random generators per thread and frees them only as the thread ends. GLib keeps
// those threads in its pool until the process exits, after OpenSSL's own clean-up, so a thread's
// OpenSSL state is released as the thread leaves one of the pipeline's tasks; OpenSSL makes it
// again if the thread serves another. Runs on the thread that posts the message.
GstBusSyncReply release_thread_state(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
    GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(message, &type, &owner);
    if (type == GST_STREAM_STATUS_TYPE_LEAVE) OPENSSL_thread_stop();
  }
  return GST_BUS_PASS;
}

// Pipelines built and not yet given back.
std::atomic<std::size_t> pipelines_alive{0};

// Counts the pipeline until it is disposed. A call's pipeline, its transports and their threads'
// buffers are freed in pieces the allocator keeps in its arenas, where the system never gets them
// back: they are handed back as the pipeline goes, before it stops counting.
void count_pipeline(GstElement* pipeline) {
  pipelines_alive.fetch_add(1);
  g_object_weak_ref(
      G_OBJECT(pipeline),
      [](gpointer, GObject*) {
        ::malloc_trim(0);
        pipelines_alive.fetch_sub(1);
      },
      nullptr);
}

std::string text_of(const GError* error, std::string_view otherwise) {
  return error && error->message ? std::string(error->message) : std::string(otherwise);
}

struct GFreeText {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeText>;

struct StructureFree {
  void operator()(GstStructure* structure) const { gst_structure_free(structure); }
};
using Structure = std::unique_ptr<GstStructure, StructureFree>;

// The reply of one webrtcbin promise, carried from GStreamer's thread to the waiting task.
class PromiseReply {
 public:
  PromiseReply() {
    auto [sender, receiver] = runtime::make_bounded_queue<Structure>(1);
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  // The end through which a promise's reply reaches `wait`, for `emit`.
  runtime::QueueSender<Structure> sender() const { return *sender_; }

  // Emits webrtcbin's action signal with its argument and a promise whose reply goes to `to`.
  static void emit(GstElement* webrtc, const char* signal, gpointer argument, runtime::QueueSender<Structure> to) {
    auto* sender = new runtime::QueueSender<Structure>(std::move(to));
    hand_over();
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* settled, gpointer data) {
          take_over();
          // The promise is settled here, so the wait returns at once. A success may carry no
          // structure: an empty one stands for it.
          if (gst_promise_wait(settled) != GST_PROMISE_RESULT_REPLIED) return;
          const GstStructure* reply = gst_promise_get_reply(settled);
          static_cast<runtime::QueueSender<Structure>*>(data)->push(
              Structure(reply ? gst_structure_copy(reply) : gst_structure_new_empty("reply")));
        },
        sender, [](gpointer data) {
          take_over();
          delete static_cast<runtime::QueueSender<Structure>*>(data);
        });
    g_signal_emit_by_name(webrtc, signal, argument, promise);
    gst_promise_unref(promise);
  }

  // The reply's structure. Throws NodeError with webrtcbin's text when it carries an error or none.
  Task<Structure> wait(std::string_view what) {
    sender_.reset();
    auto reply = co_await receiver_->receive();
    if (!reply || !*reply) throw NodeError::network(std::string(what) + " was interrupted");
    GError* error = nullptr;
    if (gst_structure_get((*reply).get(), "error", G_TYPE_ERROR, &error, nullptr)) {
      std::string text = text_of(error, what);
      g_clear_error(&error);
      throw NodeError::network(text);
    }
    co_return std::move(*reply);
  }

 private:
  std::optional<runtime::QueueSender<Structure>> sender_;
  std::optional<runtime::QueueReceiver<Structure>> receiver_;
};

// Connects a handler whose data is a weak reference to `target`, freed with the handler, so
// that a signal never keeps its receiver alive. The handler may run on any of GStreamer's threads
// from here on.
template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback callback, std::weak_ptr<T> target) {
  auto* receiver = new std::weak_ptr<T>(std::move(target));
  hand_over();
  return g_signal_connect_data(
      instance, signal, callback, receiver,
      [](gpointer data, GClosure*) {
        take_over();
        delete static_cast<std::weak_ptr<T>*>(data);
      },
      static_cast<GConnectFlags>(0));
}

// The receiver of a handler connected by `connect_weak`, if it still lives. Every such handler
// starts here.
template <class T>
std::shared_ptr<T> locked(gpointer data) {
  take_over();
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// GStreamer's SDP parser takes almost any text; one without a media section is no description a
// data channel can be answered on, so it counts as not parsing.
GstWebRTCSessionDescription* description_of(GstWebRTCSDPType type, const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (sdp.empty() || gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) == 0) {
    if (message) gst_sdp_message_free(message);
    throw NodeError::network("the SDP does not parse");
  }
  return gst_webrtc_session_description_new(type, message);
}

// One data channel of webrtcbin. Its signal handlers hold only a weak reference, so the channel
// lives as long as the call driver and the serving keep it.
class GstChannel final : public call::DataChannel, public std::enable_shared_from_this<GstChannel> {
 public:
  GstChannel(GstWebRTCDataChannel* channel, asio::any_io_executor executor)
      : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))), executor_(std::move(executor)) {
    // Room for every message the byte limit lets in, and for the close after them.
    auto [sender, receiver] =
        runtime::make_bounded_queue<call::ChannelEvent>(kChannelReceiveBytes / kQueuedMessageOverhead + 2);
    events_sender_.emplace(std::move(sender));
    events_.emplace(std::move(receiver));
    auto [low_sender, low_receiver] = runtime::make_bounded_queue<bool>(1);
    low_sender_.emplace(std::move(low_sender));
    low_.emplace(std::move(low_receiver));
    g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(kChannelSendLowBytes), nullptr);
  }

  // Connects the handlers; the first event may follow at once.
  void attach() {
    connect("on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
              if (auto self = lock(data)) self->received(bytes);
            }));
    connect("on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer data) {
              if (auto self = lock(data)) self->received_text(text);
            }));
    connect("on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
              if (auto self = lock(data)) self->ended();
            }));
    connect("on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError*, gpointer data) {
              if (auto self = lock(data)) self->ended();
            }));
    connect("on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
              if (auto self = lock(data)) self->low_sender_->push(true);
            }));
  }

  ~GstChannel() override {
    for (const gulong id : handlers_) g_signal_handler_disconnect(channel_, id);
    gst_object_unref(channel_);
  }

  std::optional<std::string> label() const override {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    if (!label) return std::nullopt;
    std::string text(label);
    g_free(label);
    return text;
  }

  Task<void> send(std::vector<std::uint8_t> message) override {
    // Back-pressure: wait for the buffer to drain below its low mark before adding to it.
    while (buffered_amount() > kChannelSendHighBytes) {
      if (closed_.load()) throw NodeError::network("the data channel is closed");
      while (low_->try_receive()) {
      }
      if (buffered_amount() <= kChannelSendHighBytes) break;
      // A caller that reads nothing must not hold the serving for ever. Losing the race loses at
      // most one wake-up, which the loop's next look at the buffer makes up for.
      const runtime::SystemClock clock;
      auto drained = co_await runtime::race(low_->receive(), clock.sleep(kChannelSendStallLimit));
      if (drained.index() == 1) throw NodeError::network("the caller read nothing for 60 seconds");
    }
    if (closed_.load()) throw NodeError::network("the data channel is closed");
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
    if (!sent) {
      std::string text = text_of(error, "the data channel refused the message");
      g_clear_error(&error);
      throw NodeError::network(text);
    }
  }

  Task<call::ChannelEvent> next_event() override {
    if (!ended_reading_) {
      auto event = co_await events_->receive();
      if (event && event->kind == call::ChannelEvent::Kind::Message) {
        std::lock_guard lock(deliver_mutex_);
        queued_bytes_ -= queued_cost(event->bytes);
      }
      if (event && event->kind != call::ChannelEvent::Kind::Closed) co_return std::move(*event);
      ended_reading_ = true;
    }
    co_return call::ChannelEvent{call::ChannelEvent::Kind::Closed, {}};
  }

  void close() noexcept override { gst_webrtc_data_channel_close(channel_); }

 private:
  static std::shared_ptr<GstChannel> lock(gpointer data) { return locked<GstChannel>(data); }

  void connect(const char* signal, GCallback callback) {
    handlers_.push_back(connect_weak(channel_, signal, callback, weak_from_this()));
  }

  std::size_t buffered_amount() const {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return static_cast<std::size_t>(amount);
  }

  void received(GBytes* bytes) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    deliver(std::vector<std::uint8_t>(data, data + size));
  }

  void received_text(const gchar* text) {
    const std::string_view view = text ? std::string_view(text) : std::string_view();
    deliver(std::vector<std::uint8_t>(view.begin(), view.end()));
  }

  static std::size_t queued_cost(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() + kQueuedMessageOverhead;
  }

  // webrtcbin's SCTP decoder queues what arrives without a bound of its own and never slows the
  // caller down, so waiting here would only move the pile there: a caller that gets this far ahead
  // of the serving loses the channel instead.
  void deliver(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(deliver_mutex_);
    if (overrun_) return;
    if (queued_bytes_ + queued_cost(bytes) > kChannelReceiveBytes) {
      overrun_ = true;
      events_sender_->push(call::ChannelEvent{call::ChannelEvent::Kind::Closed, {}});
      asio::post(executor_, [self = shared_from_this()] { self->close(); });
      return;
    }
    queued_bytes_ += queued_cost(bytes);
    events_sender_->push(call::ChannelEvent{call::ChannelEvent::Kind::Message, std::move(bytes)});
  }

  void ended() {
    closed_.store(true);
    low_sender_->push(true);
    std::lock_guard lock(deliver_mutex_);
    events_sender_->push(call::ChannelEvent{call::ChannelEvent::Kind::Closed, {}});
  }

  GstWebRTCDataChannel* channel_;
  asio::any_io_executor executor_;
  std::vector<gulong> handlers_;
  std::mutex deliver_mutex_;  // guards `overrun_`, `queued_bytes_` and the order of pushed events
  bool overrun_ = false;
  std::size_t queued_bytes_ = 0;  // the cost of the messages queued and not yet read
  std::optional<runtime::QueueSender<call::ChannelEvent>> events_sender_;
  std::optional<runtime::QueueReceiver<call::ChannelEvent>> events_;
  std::optional<runtime::QueueSender<bool>> low_sender_;
  std::optional<runtime::QueueReceiver<bool>> low_;
  std::atomic<bool> closed_{false};
  bool ended_reading_ = false;
};

PeerState state_of(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
  }
  return PeerState::Failed;
}

// "host:port", an IPv6 host in brackets.
std::string host_and_port(const IceEndpoint& endpoint) {
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

std::string escaped(const std::string& text) {
  const GText escaped_text(g_uri_escape_string(text.c_str(), nullptr, FALSE));
  return escaped_text.get();
}

// The STUN server webrtcbin takes, and its TURN servers, from the stack servers in their order.
struct GstIceServers {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
};

GstIceServers gst_ice_servers(const std::vector<call::StackIceServer>& servers) {
  GstIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      const auto endpoint = parse_ice_url(url);
      if (!endpoint) continue;
      if (url.starts_with("stun:")) {
        // webrtcbin has room for one STUN server: the first one wins.
        if (!out.stun) out.stun = "stun://" + host_and_port(*endpoint);
      } else {
        out.turn.push_back("turn://" + escaped(server.username) + ":" + escaped(server.credential) + "@" +
                           host_and_port(*endpoint));
      }
    }
  }
  return out;
}

// Built, and driven through webrtcbin's action signals, on the GStreamer thread.
class GstConnection final : public PeerConnection, public std::enable_shared_from_this<GstConnection> {
 public:
  GstConnection(std::shared_ptr<PeerEvents> events, asio::any_io_executor executor, GstThread& thread)
      : events_(std::move(events)), executor_(std::move(executor)), thread_(thread) {}

  // The last reference may go on one of webrtcbin's own threads, which stopping the pipeline would
  // wait for: the pipeline is stopped on the blocking pool instead.
  ~GstConnection() override {
    if (webrtc_) {
      for (const gulong id : handlers_) g_signal_handler_disconnect(webrtc_, id);
    }
    if (association_) {
      g_signal_handler_disconnect(association_, association_handler_);
      g_object_unref(association_);
    }
    if (!pipeline_) return;
    asio::post(runtime::blocking_pool(), [pipeline = pipeline_, webrtc = webrtc_] {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      if (webrtc) gst_object_unref(webrtc);
      gst_object_unref(pipeline);
    });
  }

  // Requires: on the GStreamer thread.
  void build(const PeerConfig& config) {
    pipeline_ = gst_pipeline_new(nullptr);
    count_pipeline(pipeline_);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, release_thread_state, nullptr, nullptr);
    gst_object_unref(bus);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc) throw NodeError::network("webrtcbin is not installed");
    webrtc_ = GST_ELEMENT(gst_object_ref(webrtc));
    gst_bin_add(GST_BIN(pipeline_), webrtc);
    const GstIceServers servers = gst_ice_servers(config.ice_servers);
    if (servers.stun) g_object_set(webrtc_, "stun-server", servers.stun->c_str(), nullptr);
    for (const auto& turn : servers.turn) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
    }
    add_host_addresses(config.host_addrs);
    connect("on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
              if (auto self = lock(data)) self->local_candidate(mline, candidate);
            }));
    connect("notify::ice-gathering-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) {
              if (auto self = lock(data)) self->gathering_changed();
            }));
    connect("notify::connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) {
              if (auto self = lock(data)) self->connection_changed();
            }));
    connect("on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
              if (auto self = lock(data)) self->data_channel(channel);
            }));
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      throw NodeError::network("webrtcbin did not start");
    }
  }

  Task<void> set_remote_offer(std::string sdp) override {
    co_await set_description("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, sdp, "setting the remote description");
  }

  Task<std::string> create_answer() override {
    PromiseReply reply;
    auto emit = [self = shared_from_this(), to = reply.sender()] {
      PromiseReply::emit(self->webrtc_, "create-answer", nullptr, to);
    };
    auto emitting = thread_.run(std::move(emit));
    co_await std::move(emitting);
    const Structure structure = co_await reply.wait("creating the answer");
    GstWebRTCSessionDescription* answer = nullptr;
    if (!gst_structure_get(structure.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) ||
        !answer) {
      throw NodeError::network("webrtcbin gave no answer");
    }
    const GText text(gst_sdp_message_as_text(answer->sdp));
    gst_webrtc_session_description_free(answer);
    co_return std::string(text.get());
  }

  Task<void> set_local_answer(std::string sdp) override {
    co_await set_description("set-local-description", GST_WEBRTC_SDP_TYPE_ANSWER, sdp, "setting the local description");
    auto watch = [self = shared_from_this()] { self->watch_association(); };
    auto watching = thread_.run(std::move(watch));
    co_await std::move(watching);
  }

  Task<void> add_remote_candidate(const IceCandidate& candidate) override {
    // Multicast DNS is off: a name the caller published there is never looked up.
    if (names_mdns_host(candidate.candidate)) {
      throw NodeError::network("a candidate with a multicast DNS name is not resolved");
    }
    auto add = [self = shared_from_this(), mline = candidate.sdp_mline_index.value_or(0), line = candidate.candidate] {
      g_signal_emit_by_name(self->webrtc_, "add-ice-candidate", static_cast<guint>(mline), line.c_str());
    };
    auto adding = thread_.run(std::move(add));
    co_await std::move(adding);
  }

  Task<void> close() override {
    // The job holds the pipeline of its own: a call stopped while it waits drops the connection.
    GstElement* pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
    co_await runtime::run_blocking([pipeline] {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    });
  }

 private:
  static std::shared_ptr<GstConnection> lock(gpointer data) { return locked<GstConnection>(data); }

  Task<void> set_description(const char* signal, GstWebRTCSDPType type, const std::string& sdp,
                             std::string_view what) {
    // The description goes with the job, whether it ran or not.
    const std::shared_ptr<GstWebRTCSessionDescription> description(description_of(type, sdp),
                                                                   gst_webrtc_session_description_free);
    PromiseReply reply;
    auto emit = [self = shared_from_this(), signal, description, to = reply.sender()] {
      PromiseReply::emit(self->webrtc_, signal, description.get(), to);
    };
    auto emitting = thread_.run(std::move(emit));
    co_await std::move(emitting);
    co_await reply.wait(what);
  }

  void connect(const char* signal, GCallback callback) {
    handlers_.push_back(connect_weak(webrtc_, signal, callback, weak_from_this()));
  }

  // Exactly these addresses: libnice looks for interfaces of its own only when none was given.
  void add_host_addresses(const std::vector<asio::ip::udp::endpoint>& addresses) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) throw NodeError::network("webrtcbin has no ICE agent");
    NiceAgent* agent = nullptr;
    if (GST_IS_WEBRTC_NICE(ice)) g_object_get(ice, "agent", &agent, nullptr);
    gst_object_unref(ice);
    if (!agent) throw NodeError::network("webrtcbin's ICE agent is not libnice");
    for (const auto& endpoint : addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, endpoint.address().to_string().c_str())) {
        nice_address_set_port(&address, 0);
        nice_agent_add_local_address(agent, &address);
      }
    }
    g_object_unref(agent);
  }

  void local_candidate(guint mline, const gchar* line) {
    // webrtcbin ends each media's candidates with an empty one; the gathering state tells the end.
    if (!line || !*line) return;
    IceCandidate candidate{line, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt, std::nullopt};
    asio::post(executor_, [events = events_, candidate = std::move(candidate)]() mutable {
      events->local_candidate(std::move(candidate));
    });
  }

  void gathering_changed() {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    asio::post(executor_, [events = events_] { events->gathering_complete(); });
  }

  void connection_changed() {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc_, "connection-state", &state, nullptr);
    const PeerState peer = association_ended_.load() ? PeerState::Closed : state_of(state);
    asio::post(executor_, [events = events_, peer] { events->state_changed(peer); });
  }

  // webrtcbin's connection state follows ICE and DTLS only, and it stays connected after the caller
  // has closed its side or gone, so the call would keep its pipeline until the idle limit. The
  // caller's SCTP shutdown or abort ends the association under every data channel, and with it the
  // call. Requires: on the GStreamer thread, after the local description is set.
  void watch_association() {
    g_object_get(webrtc_, "sctp-transport", &association_, nullptr);
    if (!association_) return;
    association_handler_ =
        connect_weak(association_, "notify::state", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                       if (auto self = lock(data)) self->association_changed();
                     }),
                     weak_from_this());
    association_changed();
  }

  void association_changed() {
    GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
    g_object_get(association_, "state", &state, nullptr);
    if (state != GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED || association_ended_.exchange(true)) return;
    asio::post(executor_, [events = events_] { events->state_changed(PeerState::Closed); });
  }

  void data_channel(GstWebRTCDataChannel* channel) {
    auto wrapped = std::make_shared<GstChannel>(channel, executor_);
    wrapped->attach();
    asio::post(executor_, [events = events_, wrapped] { events->data_channel(wrapped); });
  }

  std::shared_ptr<PeerEvents> events_;
  asio::any_io_executor executor_;
  GstThread& thread_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<gulong> handlers_;
  GstWebRTCSCTPTransport* association_ = nullptr;  // set once on the GStreamer thread, then only read
  gulong association_handler_ = 0;
  std::atomic<bool> association_ended_{false};
};

class GstStack final : public WebRtcStack {
 public:
  explicit GstStack(GstThread& thread) : thread_(thread) {}

  Task<std::shared_ptr<PeerConnection>> open(PeerConfig config, std::shared_ptr<PeerEvents> events) override {
    auto connection = std::make_shared<GstConnection>(std::move(events), co_await asio::this_coro::executor, thread_);
    auto build = [connection, config = std::move(config)] { connection->build(config); };
    auto building = thread_.run(std::move(build));
    co_await std::move(building);
    co_return connection;
  }

 private:
  GstThread& thread_;
};

}  // namespace

bool names_mdns_host(std::string_view candidate_line) {
  // The connection address is the fifth field: foundation, component, transport, priority, address.
  for (int field = 0; field < 4; ++field) {
    const auto space = candidate_line.find(' ');
    if (space == std::string_view::npos) return false;
    candidate_line.remove_prefix(space + 1);
  }
  return candidate_line.substr(0, candidate_line.find(' ')).ends_with(".local");
}

std::size_t live_pipelines() { return pipelines_alive.load(); }

std::shared_ptr<WebRtcStack> make_gst_stack() {
  static std::once_flag once;
  static GstThread* thread = nullptr;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    thread = new GstThread();
  });
  GstElementFactory* factory = gst_element_factory_find("webrtcbin");
  if (!factory) throw NodeError::network(std::string(sentence::kWebRtcMissing));
  gst_object_unref(factory);
  return std::make_shared<GstStack>(*thread);
}

}  // namespace vortan::net::webrtc
