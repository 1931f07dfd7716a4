/*
 * Answers one WebRTC offer and runs the resulting call until it ends. run_call builds a shared
 * CallHandler, answer_offer takes the stack through offer, answer and local description, and
 * drive_call then waits in a loop on the stop signal, the caller's candidates, the connection
 * state and a timer. Meanwhile the stack calls into the handler: candidates pass its buffer so
 * that none leaves before the answer, states go into a watch that drive_call reads, and each
 * accepted data channel becomes a task of its own. Those tasks keep the handler alive and stop
 * through its serving token, which run_call cancels last.
 */
#include "net/webrtc/call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "base/json/reader.hpp"
#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "net/webrtc/signatures.hpp"

namespace vortan::net::webrtc::call {

namespace asio = boost::asio;
using runtime::Task;

namespace {

constexpr logging::Logger kCallLog("vortan_node::shared::integrations::transport::webrtc::call");

// Turns a stack error "no route" into "WebRTC: no route."; apply it once per error, or the prefix
// doubles.
NodeError stack_error(const NodeError& error) { return NodeError::network("WebRTC: " + error.text() + "."); }

// Counts one served channel of the call for as long as it lives.
class ChannelSlot {
 public:
  explicit ChannelSlot(std::atomic<std::size_t>& served) : served_(served) {}
  // Gives back the place that data_channel took with its fetch_add. The constructor adds nothing,
  // so each slot must stand for one earlier increment.
  ~ChannelSlot() { served_.fetch_sub(1); }
  ChannelSlot(const ChannelSlot&) = delete;
  ChannelSlot& operator=(const ChannelSlot&) = delete;

 private:
  std::atomic<std::size_t>& served_;
};

// Waits until the caller's request rate lets one more exchange go, and takes it. What the channel
// brings meanwhile waits within the channel's own bound, and the call's cap on channels keeps a
// caller from holding more than a few such waits.
Task<void> wait_for_rate(RequestRate& rate, const std::string& caller, const runtime::Clock& clock) {
  // Channels with the same caller name draw on the same rate, so another may take what this one
  // waited for; hence the new try after each sleep.
  while (!rate.take(caller, clock.monotonic())) {
    // Rounded up so that the sleep does not end just short of the due moment, and raised to at
    // least one unit below so that a zero wait cannot make the loop spin.
    const auto wait = std::chrono::ceil<runtime::Duration>(rate.until_available(caller, clock.monotonic()));
    co_await clock.sleep(std::max(wait, runtime::Duration(1)));
  }
}

// The handler is held by value because `shared` and the caller name are references into it that
// must last through both awaits.
Task<void> serve_in_turn(std::shared_ptr<CallHandler> handler, std::shared_ptr<DataChannel> channel) {
  const auto& shared = *handler->shared();
  co_await wait_for_rate(*shared.request_rate, handler->caller(), *shared.clock);
  co_await serve_channel(std::move(channel), handler->requests(), handler->activity(), shared.clock);
}

Task<void> serve_and_close(std::shared_ptr<CallHandler> handler, std::shared_ptr<DataChannel> channel,
                           std::atomic<std::size_t>& served, runtime::TaskTracker::Token) {
  {
    // The inner block frees this place before the channel is closed, so a caller that opens its
    // next channel on seeing the close is not turned away for this one.
    const ChannelSlot slot(served);
    try {
      co_await runtime::race(serve_in_turn(handler, channel), handler->serving_token().cancelled());
    } catch (const std::exception& error) {
      kCallLog.debug("kênh vortan/1 qua WebRTC lỗi", {{"error", error.what()}});
    }
  }
  channel->close();
}

// Waits forever, until the race that holds it is decided.
Task<void> forever() {
  const runtime::CancelToken never;
  co_await never.cancelled();
}

// Listed in the order of the branches in next_wake's race, whose winning index selects the value.
enum class Wake { Cancelled, Candidate, State, Tick };

Task<Wake> next_wake(const runtime::CancelToken& cancel, CandidateReceiver& candidates, bool queue_open,
                     runtime::WatchReceiver<PeerState>& state, bool& state_open, const runtime::Clock& clock,
                     runtime::Duration until_tick) {
  auto state_changed = [](runtime::WatchReceiver<PeerState>& watch, bool& open) -> Task<void> {
    open = co_await watch.changed();
  };
  // Named, not a conditional inside the co_await: GCC 12 destroys such a temporary twice.
  Task<void> candidate_ready = queue_open ? candidates.wait_ready() : forever();
  auto outcome = co_await runtime::race(cancel.cancelled(), std::move(candidate_ready),
                                        state_changed(state, state_open), clock.sleep(until_tick));
  switch (outcome.index()) {
    case 0: co_return Wake::Cancelled;
    case 1: co_return Wake::Candidate;
    case 2: co_return Wake::State;
    default: co_return Wake::Tick;
  }
}

// From the answer to the first end condition: the stop signal, a failed or closed connection, or
// a time limit seen at a tick.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<void> drive_call(PeerConnection& connection, CallHandler& handler, CandidateReceiver& candidates) {
  const WebRtcShared& shared = *handler.shared();
  const runtime::Clock& clock = *shared.clock;
  auto state = handler.watch_state();
  const auto answered_at = clock.monotonic();
  // The first tick is due at once, the following ones 5, 10, 15 seconds after the answer and so
  // on.
  auto next_tick = answered_at;
  bool connected = false;
  bool queue_open = true;
  while (true) {
    // Measured afresh each round, so a candidate at 12 seconds leaves 3 seconds to the tick at 15.
    // An overdue tick gives zero, not a negative sleep.
    const auto until_tick =
        std::max(std::chrono::duration_cast<runtime::Duration>(next_tick - clock.monotonic()), runtime::Duration(0));
    bool state_open = true;
    const Wake wake = co_await next_wake(handler.cancel(), candidates, queue_open, state, state_open, clock, until_tick);
    if (wake == Wake::Cancelled) co_return;
    // The state is read after every wake, not only when its branch won: a change seen by a branch
    // that lost its race is marked seen all the same.
    if (!state_open) co_return;
    const PeerState current = state.borrow();
    // Stays true through later states: a call that has connected once is judged by its idle time
    // and no longer by the connect limit.
    if (current == PeerState::Connected) connected = true;
    if (current == PeerState::Failed || current == PeerState::Closed) co_return;
    if (wake == Wake::Candidate) {
      // Two optionals are nested: an empty outer one ends the queue for this call, an empty inner
      // one is passed over and the queue stays in use.
      auto item = candidates.try_receive();
      if (!item) {
        // From here on next_wake races forever() in place of the queue, so that an ended queue
        // cannot keep winning.
        queue_open = false;
      } else if (*item) {
        co_await add_remote_candidate(connection, **item);
      }
      continue;
    }
    if (wake == Wake::State) continue;
    // Added to the planned time, not to now, so that one late tick does not shift the rest. Limits
    // are checked only here: a connected call last busy 2 seconds after the answer passes the idle
    // limit at 302 seconds and ends at the tick at 305.
    next_tick += kTickPeriod;
    const auto now = clock.monotonic();
    if (!connected && now - answered_at > kConnectLimit) co_return;
    if (connected && handler.activity()->idle(now) > kIdleLimit) co_return;
  }
}
#pragma GCC diagnostic pop

}  // namespace

// Members are built in the order the class declares them: cancel_ before its child serving_token_,
// and shared_ and caller_ before requests_, whose initializer reads both. Keep that order when
// adding fields.
CallHandler::CallHandler(OutgoingSender outgoing, SessionId to, CallId call, std::shared_ptr<const WebRtcShared> shared,
                         asio::any_io_executor executor, std::shared_ptr<ChannelActivity> activity,
                         runtime::CancelToken cancel, std::string caller)
    : outgoing_(std::move(outgoing)),
      to_(to),
      call_(call),
      shared_(std::move(shared)),
      executor_(std::move(executor)),
      activity_(std::move(activity)),
      cancel_(std::move(cancel)),
      serving_token_(cancel_.child()),
      caller_(std::move(caller)),
      requests_([&] {
        if (!shared_->handler) return shared_->handler;
        auto own = shared_->handler->for_peer(caller_);
        return own ? own : shared_->handler;
      }()) {}

std::string caller_name(const CallStart& start) {
  // Calls naming the same certificate get the same name and so share one request rate. The
  // fallback joins the session and call ids to tell calls apart.
  if (start.slot && !start.slot->holder.key.empty()) return "webrtc certificate " + start.slot->holder.key;
  return "webrtc call " + to_hex(start.to) + " " + to_hex(start.call);
}

void CallHandler::push(ProviderToServer message) const {
  // A session that has ended drops what its calls still send.
  outgoing_.push(std::move(message));
}

void CallHandler::queue_candidate(std::optional<IceCandidate> candidate) {
  // Held during the push as well, so that a candidate arriving on another thread cannot slip in
  // between the answer and the candidates buffered before it.
  std::lock_guard lock(buffered_mutex_);
  ProviderToServer message = provider::Candidate{to_, call_, std::move(candidate)};
  // An engaged buffer, even an empty one, means that the answer has not gone out yet; a disengaged
  // one means that it has.
  if (buffered_) {
    buffered_->push_back(std::move(message));
  } else {
    push(std::move(message));
  }
}

void CallHandler::send_answer(provider::Answer answer) {
  std::lock_guard lock(buffered_mutex_);
  push(std::move(answer));
  std::vector<ProviderToServer> waiting = std::move(buffered_).value_or(std::vector<ProviderToServer>{});
  // Moving the vector out leaves the optional engaged. Without this reset, later candidates would
  // pile up in a buffer that is never sent.
  buffered_.reset();
  for (auto& message : waiting) push(std::move(message));
}

void CallHandler::send_error(SignalErrorCode code, std::string message) {
  push(provider::Error{to_, call_, code, std::move(message)});
}

void CallHandler::set_local_ids(SdpIds ids) {
  local_ids_ = std::move(ids);
  // Release here pairs with acquire in local_candidate: a thread that sees the flag also sees the
  // complete ids, which have no lock of their own.
  local_ids_set_.store(true, std::memory_order_release);
}

void CallHandler::local_candidate(IceCandidate candidate) {
  // A candidate that comes before the ids are set keeps the values the stack gave it.
  if (local_ids_set_.load(std::memory_order_acquire)) {
    candidate.sdp_mid = local_ids_.mid;
    candidate.username_fragment = local_ids_.ufrag;
  }
  queue_candidate(std::move(candidate));
}

void CallHandler::gathering_complete() { queue_candidate(std::nullopt); }

void CallHandler::state_changed(PeerState state) { conn_state_.send(state); }

void CallHandler::data_channel(std::shared_ptr<DataChannel> channel) {
  // Takes the place first and returns it if there was none: with 4 served, a fifth channel reads 4
  // and is closed. Checking before adding would let two channels opened at once both take the last
  // place.
  if (channels_served_.fetch_add(1) >= kMaxChannelsPerCall) {
    channels_served_.fetch_sub(1);
    channel->close();
    return;
  }
  // shared_from_this needs a handler owned by a shared_ptr, as run_call makes it, and keeps
  // channels_served_ alive for the reference the task holds. Each channel has its own strand, so
  // its steps never overlap while different channels may run in parallel.
  asio::co_spawn(asio::make_strand(executor_),
                 serve_and_close(shared_from_this(), std::move(channel), channels_served_, shared_->serving.token()),
                 asio::detached);
}

Task<std::shared_ptr<PeerConnection>> open_peer_connection(WebRtcStack& stack, const std::vector<IceServer>& ice_servers,
                                                           std::shared_ptr<CallHandler> handler) {
  PeerConfig config;
  config.ice_servers = filter_ice_servers(ice_servers);
  config.host_addrs = co_await discover_host_addrs(config.ice_servers);
  try {
    co_return co_await stack.open(std::move(config), std::move(handler));
  } catch (const NodeError& error) {
    throw stack_error(error);
  }
}

Task<std::shared_ptr<PeerConnection>> answer_offer(WebRtcStack& stack, const std::string& offer_sdp,
                                                   const std::vector<IceServer>& ice_servers, const SessionId& to,
                                                   const CallId& call, const WebRtcShared& shared,
                                                   std::shared_ptr<CallHandler> handler) {
  std::shared_ptr<PeerConnection> connection;
  try {
    connection = co_await open_peer_connection(stack, ice_servers, handler);
  } catch (const NodeError& error) {
    // Passed on unchanged, since open_peer_connection has already put the prefix on what the stack
    // reports.
    throw AnswerFailure{error, SignalErrorCode::Internal};
  }
  try {
    co_await connection->set_remote_offer(offer_sdp);
  } catch (const NodeError& error) {
    // The offer is the caller's own input, so this step alone answers with BadRequest; the steps
    // around it report Internal.
    throw AnswerFailure{stack_error(error), SignalErrorCode::BadRequest};
  }
  std::string answer_sdp;
  try {
    answer_sdp = co_await connection->create_answer();
    // Before the local description exists, so that every candidate gathered for it finds the ids.
    handler->set_local_ids(sdp_mid_and_ufrag(answer_sdp));
    co_await connection->set_local_answer(answer_sdp);
  } catch (const NodeError& error) {
    throw AnswerFailure{stack_error(error), SignalErrorCode::Internal};
  }
  // Reached only once the local answer is set, so a failure in the steps above yields an error
  // with no answer before it. This also releases the candidates buffered so far.
  handler->send_answer(answer_message(shared.key, to, call, offer_sdp, std::move(answer_sdp)));
  co_return connection;
}

Task<void> add_remote_candidate(PeerConnection& connection, const std::string& candidate_json) {
  IceCandidate candidate;
  try {
    candidate = read_ice_candidate(candidate_json);
  } catch (const json::Error& error) {
    kCallLog.debug("ứng viên ICE sai định dạng", {{"error", error.what()}});
    co_return;
  }
  // The caller's end of candidates.
  if (candidate.candidate.empty()) co_return;
  try {
    co_await connection.add_remote_candidate(candidate);
  } catch (const NodeError& error) {
    kCallLog.debug("bỏ ứng viên ICE của trình duyệt", {{"error", error.text()}});
  }
}

Task<void> run_call(CallStart start, std::shared_ptr<WebRtcStack> stack) {
  const auto executor = co_await asio::this_coro::executor;
  // With a slot, traffic goes to the same object the admission reads when it looks for an idle
  // call to evict; a separate one would make a busy call look idle.
  auto activity = start.slot ? start.slot->activity
                             : std::make_shared<ChannelActivity>(start.shared->clock->monotonic());
  auto cancel = start.slot ? start.slot->cancel : start.shared->cancel;
  auto handler = std::make_shared<CallHandler>(start.outgoing, start.to, start.call, start.shared, executor,
                                               std::move(activity), std::move(cancel), caller_name(start));
  std::shared_ptr<PeerConnection> connection;
  std::optional<AnswerFailure> failure;
  try {
    connection = co_await answer_offer(*stack, start.offer_sdp, start.ice_servers, start.to, start.call, *start.shared,
                                       handler);
  } catch (const AnswerFailure& failed) {
    failure = failed;
  }
  if (failure) {
    // What was buffered is dropped with the handler: no candidate follows an error.
    kCallLog.debug("không trả lời được offer WebRTC", {{"error", failure->error.display()}});
    handler->send_error(failure->code, failure->error.text());
    co_return;
  }
  co_await drive_call(*connection, *handler, start.candidates);
  try {
    co_await connection->close();
  } catch (const std::exception&) {
    // a failed close ends the call all the same
  }
  // Channel tasks own the handler and could outlast the call without this. The stop signal reaches
  // them through the parent token, but an end by connection state or time limit does not.
  handler->serving_token().cancel();
}

CallDriver call_driver(std::shared_ptr<WebRtcStack> stack) {
  // run_call receives its own copy of the pointer, so a running call keeps the stack alive even
  // after the driver is destroyed.
  return [stack](CallStart start) { return run_call(std::move(start), stack); };
}

}  // namespace vortan::net::webrtc::call
