#pragma once
// One gateway session (a WebSocket from its opening handshake to its end),
// the reconnection back-off and the connect step of an attempt, plus the
// select helper that the session and the supervisor wait with.
//
// The WebSocket and TLS machinery stays inside connection.cpp; this header
// only shows what the supervisor and the tests need.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "credentials/credentials.hpp"
#include "credentials/provider.hpp"
#include "operations/invocations.hpp"
#include "operations/output.hpp"
#include "operations/registry.hpp"
#include "process/environment.hpp"
#include "protocol/outbound.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_tracker.hpp"
#include "runtime/watch.hpp"
#include "url/url.hpp"
#include "util/result.hpp"

namespace zorv::toolbox {

inline constexpr std::string_view kConnectionTarget = "zorv_toolbox::connection";

inline constexpr std::size_t SESSION_FRAME_CAPACITY = 64;
inline constexpr std::uint16_t CLOSE_AUTH_REJECTED = 4001;
inline constexpr std::uint16_t CLOSE_DISPLACED = 4010;
inline constexpr std::uint16_t CLOSE_UNSUPPORTED = 4013;

// Every time limit of the supervisor, the session and the drain. The program
// always runs with the defaults; only in-process tests pass shorter ones, so
// that the logic can be exercised in milliseconds.
struct Timing {
  using Duration = std::chrono::steady_clock::duration;

  Duration connect = std::chrono::seconds(15);          // TCP, TLS and WebSocket handshake together
  Duration handshake = std::chrono::seconds(25);        // `connected` and the registration's acknowledgement
  Duration liveness_interval = std::chrono::seconds(5);
  Duration inbound_silence = std::chrono::seconds(40);  // more than this ends the session
  Duration clock_jump = std::chrono::seconds(30);       // wall clock ahead of the monotonic one
  Duration drain = std::chrono::seconds(15);
  // Commands still running when the drain nears its bound get SIGTERM this
  // long before it, and SIGKILL at it.
  Duration kill_grace = std::chrono::seconds(3);
  Duration backoff_base = std::chrono::seconds(1);
  Duration backoff_max = std::chrono::seconds(30);
  Duration stable_session = std::chrono::seconds(60);   // a registered session this long resets the back-off
  // Our own bounds, so that a peer that stops reading cannot hold a session
  // (and with it a shutdown) forever: one WebSocket write, and the closing
  // handshake including the TLS shutdown.
  Duration write = std::chrono::seconds(40);
  Duration close = std::chrono::seconds(2);
  // How long the exit waits for the parent to take the last events and
  // log lines: a parent that has stopped reading does not hold the exit.
  Duration exit_flush = std::chrono::seconds(2);
};

// The whole seconds of `d` ("15"), as reason texts show limits.
std::string seconds_text(Timing::Duration d);

// ---------------------------------------------------------------- outcomes

struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
struct Displaced {
  bool operator==(const Displaced&) const = default;
};
struct AuthFailed {
  bool operator==(const AuthFailed&) const = default;
};
struct Unsupported {
  bool operator==(const Unsupported&) const = default;
};
struct Disconnected {
  std::string reason;
  bool registered = false;  // the gateway acknowledged the registration in this session
  bool operator==(const Disconnected&) const = default;
};

using SessionOutcome = std::variant<Shutdown, Displaced, AuthFailed, Unsupported, Disconnected>;

// A received close frame that carried a status code.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// What a close from the gateway means; `close` is empty when the frame had
// no status code. Logs the three refusal codes.
SessionOutcome handle_close(const std::optional<CloseFrame>& close, bool registered);

// ---------------------------------------------------------------- liveness

struct LivenessStamps {
  std::chrono::steady_clock::time_point tick_mono;
  std::chrono::system_clock::time_point tick_wall;
  std::chrono::steady_clock::time_point last_inbound;
};

// The check at each liveness tick, given both clocks' readings: the reason
// to end the session, or nothing. Moves the tick stamps to the readings.
// The wall clock running ahead of the monotonic one (which stops while the
// machine sleeps) by more than `clock_jump` means the machine slept and the
// socket is presumed dead; a wall clock set back never ends a session.
std::optional<std::string> liveness_check(LivenessStamps& stamps, std::chrono::steady_clock::time_point now_mono,
                                          std::chrono::system_clock::time_point now_wall, const Timing& timing);

// ---------------------------------------------------------------- back-off

class ReconnectBackoff {
 public:
  explicit ReconnectBackoff(const Timing& timing);

  // The wait before the next attempt, after a session that lasted
  // `session_length`; doubles the current delay up to the maximum, or
  // restarts from the base after a registered session of at least
  // `stable_session`. Jitter takes off less than half, from the wall
  // clock's sub-second nanoseconds.
  Timing::Duration delay_after(bool registered, Timing::Duration session_length);
  Timing::Duration delay_after(bool registered, Timing::Duration session_length, std::uint32_t wall_subsec_nanos);

  void reset() { current_ = base_; }
  Timing::Duration current() const { return current_; }

 private:
  Timing::Duration base_;
  Timing::Duration max_;
  Timing::Duration stable_;
  Timing::Duration current_;
};

// ---------------------------------------------------------------- registration signals

class RegistrationSignals;

// Bare signals from a session to the supervisor, one per `tools.registered`.
// Never full and never blocking: the receiver counts stores, so no signal is
// lost however many arrive before it looks.
class RegistrationNotifier {
 public:
  void notify() const { tx_.send_replace(Unit{}); }

 private:
  friend std::pair<RegistrationNotifier, RegistrationSignals> make_registration_channel();
  explicit RegistrationNotifier(rt::WatchSender<Unit> tx) : tx_(std::move(tx)) {}
  rt::WatchSender<Unit> tx_;
};

class RegistrationSignals {
 public:
  // Takes one pending signal.
  bool try_take();
  // Completes when a signal may be pending. Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  friend std::pair<RegistrationNotifier, RegistrationSignals> make_registration_channel();
  explicit RegistrationSignals(rt::WatchReceiver<Unit> rx) : rx_(std::move(rx)) {}
  rt::WatchReceiver<Unit> rx_;
  std::uint64_t taken_ = 0;
};

std::pair<RegistrationNotifier, RegistrationSignals> make_registration_channel();

// ---------------------------------------------------------------- configuration

// What the opening request needs, checked; the Authorization value is
// ready to send.
struct OpeningRequest {
  bool tls = false;
  std::string host;         // for the resolver, TLS name checks and SNI: no brackets
  std::string port;         // explicit, or 80 / 443
  std::string host_header;  // host[:explicit port], IPv6 in brackets
  std::string target;       // path and query
  std::string authorization;
};

// The settings of one connection attempt. Tasks that a session spawns keep
// their own copy after the attempt ends.
struct ConnectionConfig {
  Url gateway_url;
  Url http_base;
  std::optional<std::string> home;
  std::shared_ptr<credentials::TokenProvider> tokens;  // new for every attempt
  std::shared_ptr<const ops::OperationRegistry> registry;
  rt::TaskTracker tracker;
  ops::InvocationRegistry invocations;
  ops::SessionFrames frames;
  std::string toolbox_kind;
  std::optional<RegistrationNotifier> registration;
  bool create_workdir = false;
  // Fired when the program stops waiting for its tasks at its exit: the
  // blob fetches and the syncs the gateway started watch it.
  rt::CancellationToken stop_tasks = rt::CancellationToken();
  process::Environment env = process::Environment();  // what operations read of it

  // The opening request for `gateway_url` with this bearer. Fails for a
  // scheme other than ws or wss, and for a bearer that cannot be a header
  // value (a control byte other than tab), which would otherwise inject
  // header lines; the error never shows the bearer.
  Result<OpeningRequest, std::string> ws_request(std::string_view bearer) const;
};

// The URL as log records may show it: no user name or password, and query
// values masked, since either may carry a credential.
std::string redacted_url(const Url& url);

// ---------------------------------------------------------------- dispatch

// What the dispatch of one inbound text uses of its session.
struct InboundContext {
  ConnectionConfig& config;
  // Writes one message on the session's WebSocket; the failure's text.
  std::function<boost::asio::awaitable<std::optional<std::string>>(protocol::OutboundMessage)> send;
  ops::FrameSender reports;  // the session's own sending end of its frames queue
  bool registered = false;   // set by `tools.registered`
};

enum class Dispatch { Continue, AuthFailed };

// Acts on one text frame of a serving session and answers where the
// protocol asks for an answer; only an `error` whose code is exactly
// "AUTH_FAILED" ends the session. `text` is read once the result is
// awaited: it must live until then.
boost::asio::awaitable<Dispatch> handle_inbound(std::string_view text, InboundContext& session);

// The time budget of an operation.detach (none: no budget), or the reason
// to refuse it. A budget too long for a duration means no limit.
Result<std::optional<ops::DetachTimeout>, protocol::DetachFailureReason> detach_budget(
    const std::optional<double>& timeout_secs);

// ---------------------------------------------------------------- session

// One session, from connecting to its end; every end is an outcome.
// Runs on the caller's executor, which must be a strand (or a single
// thread): the WebSocket is not thread-safe.
boost::asio::awaitable<SessionOutcome> run_session(ConnectionConfig config, credentials::Bearer bearer,
                                                   rt::CancellationToken root, rt::CancellationToken reset,
                                                   Timing timing);

// The session as the supervisor runs it; tests put a scripted one in its
// place.
using SessionRunner = std::function<boost::asio::awaitable<SessionOutcome>(
    ConnectionConfig, credentials::Bearer, rt::CancellationToken root, rt::CancellationToken reset)>;

// run_session with these timings.
SessionRunner websocket_session(Timing timing);

// The connect step of one attempt: logs the (redacted) URL, takes a bearer
// from the attempt's provider and runs the session with it. A rejection of
// a bearer that came from the provider's cache invalidates it and counts as
// a disconnect, so that the next attempt fetches a fresh one.
boost::asio::awaitable<SessionOutcome> run_attempt(ConnectionConfig config, rt::CancellationToken root,
                                                   rt::CancellationToken reset, SessionRunner session);

// Queues a report into the frames queue of the session that received the
// request, waiting for room; dropped when that session has ended.
boost::asio::awaitable<void> send_report(ops::FrameSender sender, protocol::OutboundMessage message);

// ---------------------------------------------------------------- select

// One source of a select. `poll` takes the source's event if it is ready
// now and never waits. The wait for the source to become ready must be
// cancellable without losing anything (the runtime's channels, tokens and
// timers are); a wait that loses is cancelled. It is given either as
// `start`, which calls `done` on `ex` once the wait ends and is cancelled
// through `slot` (the arms below: no coroutine per arm and wait, which
// would cost more than the rest of a select), or as `wait`, a coroutine.
struct SelectArm {
  std::function<bool()> poll;
  std::function<boost::asio::awaitable<void>()> wait{};
  std::function<void(const boost::asio::any_io_executor& ex, boost::asio::cancellation_slot slot,
                     std::function<void()> done)>
      start{};
};

// The index of the arm whose event was taken. Every wake-up polls the arms
// from a randomly chosen one, so that a busy source (a flood of pings, a
// full queue) cannot starve the others, as a first-listed-wins race would.
// The caller must run on a strand (or a single thread): the arms' waits run
// beside it on its executor.
boost::asio::awaitable<std::size_t> select(const std::vector<SelectArm>& arms);

SelectArm token_arm(const rt::CancellationToken& token);
SelectArm deadline_arm(std::chrono::steady_clock::time_point deadline);

// A channel's next item, or its closing, lands in `slot` (nullopt inside:
// closed and drained).
template <class T>
SelectArm channel_arm(rt::Receiver<T>& rx, std::optional<std::optional<T>>& slot) {
  return SelectArm{
      [&rx, &slot] {
        if (slot) return true;
        if (auto v = rx.try_recv()) {
          slot.emplace(std::move(v));
          return true;
        }
        if (!rx.exhausted()) return false;
        slot.emplace(std::nullopt);
        return true;
      },
      {},
      // Takes nothing: the item stays queued until a poll takes it.
      [&rx](const boost::asio::any_io_executor& ex, boost::asio::cancellation_slot slot, std::function<void()> done) {
        rx.async_ready(ex, slot, std::move(done));
      }};
}

}  // namespace zorv::toolbox
