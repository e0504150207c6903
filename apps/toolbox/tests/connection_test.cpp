/*
 * Tests each piece of the gateway connection on its own: reconnect back-off and its jitter, the
 * liveness check against clock jumps and silence, how close frames map to session outcomes, the
 * WebSocket opening request, URL redaction, detach budget conversion, inbound dispatch, the select
 * primitive, a single connection attempt with its bearer rules, and report sending. Configurations
 * come from a test DurableState through config_for. Coroutines run either through runtime.block_on
 * or on a strand through on_strand. LogCapture records lines as `LEVEL message key=value`, and
 * many cases compare them exactly.
 */
#include "connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "supervisor.hpp"
#include "durable_state.hpp"
#include "log_capture.hpp"

namespace zorv::toolbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::durable_state;
using test_support::LogCapture;

// Test URLs are written to be valid, so the parse result is unwrapped directly.
Url url(std::string_view text) { return std::move(Url::parse(text)).value(); }

// Runs `a` to its end on a strand of `runtime`, as the program runs its
// session and supervisor.
template <class T>
T on_strand(rt::Runtime& runtime, asio::awaitable<T> a) {
  // use_future makes co_spawn return a std::future. get() blocks the test thread until the
  // coroutine finishes on the strand, and it rethrows anything the coroutine threw.
  return asio::co_spawn(asio::make_strand(runtime.context()), std::move(a), asio::use_future).get();
}

// With no notifier given, the config gets one from a fresh channel whose receiving side rx is not
// kept past this call. Dispatching passes its own notifier so it can watch the signals.
ConnectionConfig config_for(const DurableState& state, std::string_view gateway, std::string token,
                            std::optional<RegistrationNotifier> notifier = std::nullopt) {
  auto [tx, rx] = make_registration_channel();
  auto cfg = state.connection_config(GatewayConfig{url(gateway), std::move(token)}, notifier ? *notifier : tx);
  return std::move(cfg).value();
}

// ---------------------------------------------------------------- back-off

TEST(ReconnectBackoff, UnregisteredFailuresDoubleUpToTheCap) {
  // From the default 1 s base, each unregistered failure doubles the delay, and 32 s is clamped to
  // the 30 s cap. Nanos 0 adds no jitter, so the raw delays show.
  ReconnectBackoff b{Timing{}};
  std::vector<Timing::Duration> got;
  for (int i = 0; i < 8; ++i) got.push_back(b.delay_after(false, 0s, 0));
  EXPECT_EQ(got, (std::vector<Timing::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

// Jitter is subtracted from the current delay and stays below half of it. With the 1 s base it is
// nanos mod 500 in milliseconds: 123456789 mod 500 = 289, and 1000 − 289 = 711 ms. Likewise
// 999999999 gives 499 and so 501 ms, while 500 gives 0 and leaves 1000 ms.
TEST(ReconnectBackoff, JitterTakesOffLessThanHalfFromTheWallClockNanos) {
  struct Case {
    std::uint32_t nanos;
    Timing::Duration first;  // base 1 s: jitter = nanos mod 500 ms
  };
  const Case cases[] = {
      {0, 1000ms}, {1, 999ms}, {499, 501ms}, {500, 1000ms}, {999'999'999, 501ms}, {123'456'789, 711ms},
  };
  for (const auto& c : cases) {
    ReconnectBackoff b{Timing{}};
    EXPECT_EQ(b.delay_after(false, 0s, c.nanos), c.first) << "nanos=" << c.nanos;
  }
  // Every base, every jitter: within (base/2, base].
  for (std::uint32_t nanos : {0u, 7u, 250'000'001u, 999'999'999u}) {
    ReconnectBackoff b{Timing{}};
    for (Timing::Duration base : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
      const auto d = b.delay_after(false, 0s, nanos);
      EXPECT_GT(d, base / 2) << "nanos=" << nanos;
      EXPECT_LE(d, base) << "nanos=" << nanos;
    }
  }
}

// Three failures (1, 2 and 4 s) leave the current delay at 8 s. Only a registered session of at
// least 60 s resets the back-off, so the next wait is the 1 s base and the one after is 2 s. A
// shorter or unregistered session waits the current 8 s and doubles to 16 s.
TEST(ReconnectBackoff, OnlyARegisteredSessionOfAtLeastAMinuteResetsIt) {
  struct Case {
    const char* name;
    bool registered;
    Timing::Duration length;
    Timing::Duration wait;  // after three failures (current delay 8 s)
    Timing::Duration next;  // the failure after that
  };
  const Case cases[] = {
      {"registered, 60 s", true, 60s, 1s, 2s},
      {"registered, an hour", true, 3600s, 1s, 2s},
      {"registered, just under 60 s", true, 60s - 1ms, 8s, 16s},
      {"unregistered, ten minutes", false, 600s, 8s, 16s},
  };
  for (const auto& c : cases) {
    ReconnectBackoff b{Timing{}};
    for (int i = 0; i < 3; ++i) (void)b.delay_after(false, 0s, 0);
    EXPECT_EQ(b.delay_after(c.registered, c.length, 0), c.wait) << c.name;
    EXPECT_EQ(b.delay_after(false, 0s, 0), c.next) << c.name;
  }
}

// After reset the next wait starts again from the 1 s base: 999999999 gives 499 ms of jitter, so
// the wait is 501 ms.
TEST(ReconnectBackoff, ResetAndTinyBases) {
  ReconnectBackoff b{Timing{}};
  (void)b.delay_after(false, 0s, 0);
  (void)b.delay_after(false, 0s, 0);
  b.reset();
  EXPECT_EQ(b.delay_after(false, 0s, 999'999'999), 501ms);

  // A base below 2 ms has no room for jitter.
  Timing fast;
  fast.backoff_base = 1ms;
  ReconnectBackoff tiny{fast};
  EXPECT_EQ(tiny.delay_after(false, 0s, 999'999'999), 1ms);
}

// ---------------------------------------------------------------- liveness

TEST(LivenessCheck, ClockJumpAndSilenceBoundaries) {
  // Each case puts the current tick `mono` and `wall` after a shared previous tick, and the last
  // inbound event `silence` before now. A wall clock that ran more than 30 s ahead of the
  // monotonic clock is reported: 5 s + 30 s exactly passes, 1 ms more does not. Silence beyond the
  // 40 s default is reported too. A wall clock that ran slower or went backwards is ignored, and
  // when both apply the jump is the reason given. The reason shows whole seconds, so 605.3 s
  // prints as 605s.
  const Timing t;
  const auto m0 = steady::time_point(1000h);
  const auto w0 = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  struct Case {
    const char* name;
    Timing::Duration mono;     // since the last tick
    Timing::Duration wall;     // since the last tick, may be negative
    Timing::Duration silence;  // since the last inbound event
    std::optional<std::string> reason;
  };
  const std::string jumped =
      " across a liveness check \u2014 thawed from suspend/sleep; presuming the socket dead";
  const Case cases[] = {
      {"a normal tick", 5s, 5s, 5s, std::nullopt},
      {"wall ahead by exactly 30 s", 5s, 35s, 5s, std::nullopt},
      {"wall ahead by 30.001 s", 5s, 35s + 1ms, 5s, "Wall clock jumped 35s" + jumped},
      {"ten minutes asleep", 5s, 605s + 300ms, 5s, "Wall clock jumped 605s" + jumped},
      {"wall clock set back an hour", 5s, -3600s, 5s, std::nullopt},
      {"wall behind the monotonic clock", 5s, 1s, 5s, std::nullopt},
      {"silent for exactly 40 s", 5s, 5s, 40s, std::nullopt},
      {"silent for 40.001 s", 5s, 5s, 40s + 1ms, "No inbound traffic for 40s"},
      {"asleep and silent: the jump is named", 5s, 700s, 700s, "Wall clock jumped 700s" + jumped},
  };
  for (const auto& c : cases) {
    const auto now_m = m0 + c.mono;
    const auto now_w = w0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.wall);
    // The previous tick's monotonic and wall times, then the time of the last inbound event.
    LivenessStamps stamps{m0, w0, now_m - c.silence};
    EXPECT_EQ(liveness_check(stamps, now_m, now_w, t), c.reason) << c.name;
    // Every check, passing or not, moves both tick stamps to now, so the next check measures from
    // this one.
    EXPECT_EQ(stamps.tick_mono, now_m) << c.name;
    EXPECT_EQ(stamps.tick_wall, now_w) << c.name;
  }
}

// The limit named in the reason comes from Timing, not a fixed 40 s: 91 s of silence against a 90
// s limit reports 90s.
TEST(LivenessCheck, ReasonsShowTheConfiguredSilenceLimit) {
  Timing t;
  t.inbound_silence = 90s;
  LivenessStamps stamps{steady::time_point(1h), std::chrono::system_clock::time_point(1h),
                        steady::time_point(1h)};
  EXPECT_EQ(liveness_check(stamps, steady::time_point(1h) + 91s, std::chrono::system_clock::time_point(1h) + 91s, t),
            "No inbound traffic for 90s");
}

// ---------------------------------------------------------------- close codes

TEST(HandleClose, CodesAndReasons) {
  // Codes 4001, 4010 and 4013 each give a distinct outcome and log one line with the reason. A
  // missing close frame, and the other codes tried (1000, 4011), give a plain disconnect that
  // keeps the registered flag and logs nothing. Its text carries the code and the reason, and an
  // empty reason leaves a trailing space.
  LogCapture logs;
  struct Case {
    std::optional<CloseFrame> close;
    bool registered;
    SessionOutcome outcome;
    std::optional<std::string> log;
  };
  const Case cases[] = {
      {std::nullopt, true, Disconnected{"Server closed connection", true}, std::nullopt},
      {std::nullopt, false, Disconnected{"Server closed connection", false}, std::nullopt},
      {CloseFrame{4001, "bad token"}, true, AuthFailed{}, "ERROR Authentication rejected reason=bad token"},
      {CloseFrame{4010, "elsewhere"}, true, Displaced{}, "WARN Displaced by another client reason=elsewhere"},
      {CloseFrame{4013, "too old"}, false, Unsupported{},
       "ERROR Gateway no longer supports this toolbox reason=too old"},
      {CloseFrame{1000, "bye"}, true, Disconnected{"Server closed connection: 1000 bye", true}, std::nullopt},
      {CloseFrame{4011, ""}, false, Disconnected{"Server closed connection: 4011 ", false}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Counting lines before each case lets the check demand exactly one new line, or none.
    const auto before = logs.lines().size();
    EXPECT_EQ(handle_close(c.close, c.registered), c.outcome);
    const auto lines = logs.lines();
    if (c.log) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), *c.log);
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
}

// ---------------------------------------------------------------- opening request

TEST(OpeningRequest, HostPortAndTarget) {
  // The host is lowercased and unbracketed for resolving, and the port is spelled out even when it
  // is the default (80 for ws, 443 for wss). The Host header drops a default port but keeps the
  // IPv6 brackets. The target is the path plus query, without the fragment or userinfo.
  const auto state = durable_state();
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8000/ws/tools", false, "127.0.0.1", "8000", "127.0.0.1:8000", "/ws/tools"},
      {"wss://Gateway.Example/ws?v=7&x", true, "gateway.example", "443", "gateway.example", "/ws?v=7&x"},
      {"ws://h:80/", false, "h", "80", "h", "/"},
      {"wss://h:443/a#frag", true, "h", "443", "h", "/a"},
      {"ws://[::1]:9/p", false, "::1", "9", "[::1]:9", "/p"},
      {"ws://user:pw@h/p", false, "h", "80", "h", "/p"},
  };
  for (const auto& c : cases) {
    // The bearer passed here, not the token in the config, becomes the Authorization header.
    auto r = config_for(state, c.url, "t").ws_request("tok");
    ASSERT_TRUE(r.ok()) << c.url;
    EXPECT_EQ(r->tls, c.tls) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->host_header, c.host_header) << c.url;
    EXPECT_EQ(r->target, c.target) << c.url;
    EXPECT_EQ(r->authorization, "Bearer tok") << c.url;
  }
}

// Control characters other than tab, including CR, LF, NUL and DEL, make the bearer unusable as a
// header value, and the error must not contain it. A tab and non-ASCII bytes are accepted and pass
// through unchanged.
TEST(OpeningRequest, BearerThatCannotBeAHeaderValueIsNeverUsed) {
  const auto state = durable_state();
  const auto cfg = config_for(state, "ws://h/ws", "t");
  for (std::string bad : {std::string("SECRET\r\nX-Injected: yes"), std::string("SECRET\n"),
                          std::string("SECRET\0x", 8), std::string("SECRET\x7f"), std::string("SECRET\x1b")}) {
    auto r = cfg.ws_request(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("Invalid header value"));
    EXPECT_THAT(r.error(), Not(HasSubstr("SECRET")));
  }
  auto ok = cfg.ws_request("tab\tand-\xc3\xbc\xe2\x82\xac");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->authorization, "Bearer tab\tand-\xc3\xbc\xe2\x82\xac");
}

// The HTTP base URL is derived from the WebSocket URL, so a non-WebSocket scheme fails the whole
// config. wss maps to https, keeps a non-default port and has its path replaced by `/`.
TEST(OpeningRequest, OnlyWebSocketSchemesHaveAConnectionConfig) {
  const auto state = durable_state();
  auto [tx, rx] = make_registration_channel();
  auto cfg = state.connection_config(GatewayConfig{url("http://h/ws"), "t"}, tx);
  ASSERT_FALSE(cfg.ok());
  EXPECT_THAT(cfg.error(), ::testing::StartsWith("cannot derive HTTP base URL from gateway URL: "));
  auto good = state.connection_config(GatewayConfig{url("wss://h:8443/ws"), "t"}, tx);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->http_base.href(), "https://h:8443/");
}

// Userinfo is removed and every query value is masked; a parameter with no value is replaced
// whole. A URL with no query, or an empty one, is left as it is.
TEST(RedactedUrl, DropsUserinfoAndMasksQueryValues) {
  EXPECT_EQ(redacted_url(url("ws://user:pw@127.0.0.1:9/ws/tools?key=abc&flag&x=1")),
            "ws://127.0.0.1:9/ws/tools?key=<redacted>&<redacted>&x=<redacted>");
  EXPECT_EQ(redacted_url(url("wss://gw.example/ws")), "wss://gw.example/ws");
  EXPECT_EQ(redacted_url(url("ws://h/p?")), "ws://h/p?");
}

// ---------------------------------------------------------------- detach budgets

TEST(DetachBudget, ValidatesAndConverts) {
  using R = protocol::DetachFailureReason;
  // Zero of either sign, negatives, both infinities and NaN are all refused with the same reason.
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {0.0, -0.0, -5.0, inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
    auto r = detach_budget(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), R::InvalidTimeoutSecs);
  }
  struct Case {
    std::optional<double> secs;
    std::optional<ops::DetachTimeout> budget;
  };
  // An absent timeout means no budget. Seconds are rounded to the nearest nanosecond and then
  // split into whole seconds and nanoseconds, so 0.9999999999 becomes exactly 1 s. 4e-10 becomes a
  // zero budget, which is accepted because the input itself was positive. 2^64 s or more counts as
  // no limit.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {1.5, ops::DetachTimeout{1, 500'000'000}},
      {600.0, ops::DetachTimeout{600, 0}},
      {0.9999999999, ops::DetachTimeout{1, 0}},     // rounded to the nearest nanosecond
      {4e-10, ops::DetachTimeout{0, 0}},
      {18446744073709551616.0, std::nullopt},       // 2^64 s: no limit
      {1e300, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = detach_budget(c.secs);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.budget) << (c.secs ? *c.secs : -1);
  }
}

// ---------------------------------------------------------------- dispatch

class Dispatching : public ::testing::Test {
 protected:
  // Records the encoded outbound messages. It is held through a shared_ptr so the write callback
  // keeps its own reference, and the mutex guards the writes made during dispatch.
  struct Sent {
    std::mutex mu;
    std::vector<std::string> texts;
  };

  // Passes one inbound text through handle_inbound. The context's writer records the encoded
  // message, or reports a broken pipe without recording when writes_fail is set. registered_ goes
  // in and is read back afterwards, so the flag carries across dispatches as a session's state
  // would.
  Dispatch dispatch(const std::string& text, bool writes_fail = false) {
    auto sent = sent_;
    InboundContext ctx{config_,
                       [sent, writes_fail](protocol::OutboundMessage m)
                           -> asio::awaitable<std::optional<std::string>> {
                         if (writes_fail) co_return std::string("Broken pipe");
                         std::lock_guard lk(sent->mu);
                         sent->texts.push_back(protocol::encode(m));
                         co_return std::nullopt;
                       },
                       frames_tx_, registered_};
    auto d = runtime_.block_on(handle_inbound(text, ctx));
    registered_ = ctx.registered;
    return d;
  }

  // Returns what was written since the last call and empties the record, so each case sees only
  // its own answers.
  std::vector<std::string> sent() {
    std::lock_guard lk(sent_->mu);
    return std::exchange(sent_->texts, {});
  }

  rt::Runtime runtime_{2};
  // Only the session's own records: the operation tasks a dispatch spawns log
  // their result deliveries from other threads meanwhile.
  LogCapture logs_{kConnectionTarget};
  DurableState state_ = durable_state();
  std::pair<RegistrationNotifier, RegistrationSignals> registration_ = make_registration_channel();
  // The config carries the fixture's notifier, so registration signals reach registration_.second,
  // where a test can take them.
  ConnectionConfig config_ = config_for(state_, "ws://127.0.0.1:9/ws", "t", registration_.first);
  // The report queue handed to the context, with room for four frames.
  std::pair<ops::FrameSender, rt::Receiver<std::string>> frames_ = rt::make_channel<std::string>(4);
  ops::FrameSender frames_tx_ = frames_.first;
  bool registered_ = false;
  std::shared_ptr<Sent> sent_ = std::make_shared<Sent>();
};

TEST_F(Dispatching, DetachRefusalsAndDelivery) {
  auto live = state_.invocations.register_invocation("live-1");
  ASSERT_TRUE(live.has_value());
  struct Case {
    const char* message;
    std::vector<std::string> answers;
    const char* log;
  };
  const Case cases[] = {
      {R"({"type":"operation.detach","invocation_id":"live-1","timeout_secs":0})",
       {R"({"type":"operation.detach.failed","invocation_id":"live-1","reason":"invalid_timeout_secs"})"},
       "INFO Operation detach invocation_id=live-1 timeout_secs=Some(0.0) delivered=false"},
      {R"({"type":"operation.detach","invocation_id":"live-1","timeout_secs":-5})",
       {R"({"type":"operation.detach.failed","invocation_id":"live-1","reason":"invalid_timeout_secs"})"},
       "INFO Operation detach invocation_id=live-1 timeout_secs=Some(-5.0) delivered=false"},
      {R"({"type":"operation.detach","invocation_id":"live-1","timeout_secs":-0.0})",
       {R"({"type":"operation.detach.failed","invocation_id":"live-1","reason":"invalid_timeout_secs"})"},
       "INFO Operation detach invocation_id=live-1 timeout_secs=Some(-0.0) delivered=false"},
      {R"({"type":"operation.detach","invocation_id":"gone","timeout_secs":30})",
       {R"({"type":"operation.detach.failed","invocation_id":"gone","reason":"unknown_invocation"})"},
       "INFO Operation detach invocation_id=gone timeout_secs=Some(30.0) delivered=false"},
      {R"({"type":"operation.detach","invocation_id":"live-1"})", {},
       "INFO Operation detach invocation_id=live-1 timeout_secs=None delivered=true"},
      {R"({"type":"operation.detach","invocation_id":"live-1","timeout_secs":2.5})", {},
       "INFO Operation detach invocation_id=live-1 timeout_secs=Some(2.5) delivered=true"},
  };
  for (const auto& c : cases) {
    // Every detach, refused or delivered, keeps the session running.
    EXPECT_EQ(dispatch(c.message), Dispatch::Continue) << c.message;
    EXPECT_EQ(sent(), c.answers) << c.message;
    EXPECT_EQ(logs_.lines().back(), c.log);
  }
}

// Each tools.registered message sets the registered flag and sends one signal, even with an empty
// tool list. Two acknowledgements therefore give exactly two takes, and nothing is written back to
// the gateway.
TEST_F(Dispatching, EveryRegistrationAcknowledgementSignalsTheSupervisor) {
  auto& signals = registration_.second;
  EXPECT_EQ(dispatch(R"({"type":"tools.registered","tools":["fs.read","proc.bash"]})"), Dispatch::Continue);
  EXPECT_TRUE(registered_);
  EXPECT_EQ(logs_.lines().back(), R"(INFO Registered with gateway tools=["fs.read", "proc.bash"])");
  EXPECT_EQ(dispatch(R"({"type":"tools.registered","tools":[]})"), Dispatch::Continue);
  EXPECT_TRUE(signals.try_take());
  EXPECT_TRUE(signals.try_take());
  EXPECT_FALSE(signals.try_take());
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

// Only the exact upper-case AUTH_FAILED code ends the session; other error codes are logged and
// the session goes on. A ping is answered with a pong, and a failed pong write is only logged. An
// execute is answered with operation.ack, and a failed ack write is logged while the session
// continues. Unknown types, extra connected messages and unparsable text are logged and ignored.
TEST_F(Dispatching, AnswersAndEndings) {
  struct Case {
    const char* message;
    bool writes_fail;
    Dispatch result;
    std::vector<std::string> answers;
    const char* log;
  };
  const Case cases[] = {
      {R"({"type":"error","code":"AUTH_FAILED","message":"expired"})", false, Dispatch::AuthFailed, {},
       "ERROR Error from gateway code=AUTH_FAILED message=expired"},
      {R"({"type":"error","code":"auth_failed","message":"x"})", false, Dispatch::Continue, {},
       "ERROR Error from gateway code=auth_failed message=x"},
      {R"({"type":"ping"})", false, Dispatch::Continue, {R"({"type":"pong"})"}, "DEBUG Received ping"},
      {R"({"type":"ping"})", true, Dispatch::Continue, {}, "WARN Failed to send pong error=Broken pipe"},
      {R"({"type":"operation.execute","invocation_id":"i-1","operation":"fs.read","version":3,"input":{},)"
       R"("context":{"workdir":"/tmp"}})",
       false, Dispatch::Continue, {R"({"type":"operation.ack","invocation_id":"i-1"})"}, nullptr},
      {R"({"type":"operation.execute","invocation_id":"i-2","operation":"fs.read","version":3,"input":{},)"
       R"("context":{"workdir":"/tmp"}})",
       true, Dispatch::Continue, {}, nullptr},
      {R"({"type":"connected"})", false, Dispatch::Continue, {}, "DEBUG Received additional connected message"},
      {R"({"type":"something.new","x":1})", false, Dispatch::Continue, {}, "DEBUG Ignoring unknown message type"},
      {R"(not json)", false, Dispatch::Continue, {}, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch(c.message, c.writes_fail), c.result) << c.message;
    EXPECT_EQ(sent(), c.answers) << c.message;
    // Cases with no line named are checked after the loop, where their lines are searched for
    // because they need not be the last record.
    if (c.log) {
      EXPECT_EQ(logs_.lines().back(), c.log) << c.message;
    }
  }
  const auto lines = logs_.lines();
  EXPECT_THAT(lines, ::testing::Contains("INFO Dispatching operation operation=fs.read v3 invocation_id=i-1"));
  EXPECT_THAT(lines, ::testing::Contains("WARN Failed to send operation.ack invocation_id=i-2 error=Broken pipe"));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("WARN Failed to parse inbound message error=")));
}

// Cancel trips the live invocation's token and logs cancelled=true; an unknown id logs
// cancelled=false.
TEST_F(Dispatching, CancelReachesALiveInvocation) {
  auto live = state_.invocations.register_invocation("c-1");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(dispatch(R"({"type":"operation.cancel","invocation_id":"c-1"})"), Dispatch::Continue);
  EXPECT_TRUE(live->cancel_token().is_cancelled());
  EXPECT_EQ(logs_.lines().back(), "INFO Operation cancel invocation_id=c-1 cancelled=true");
  EXPECT_EQ(dispatch(R"({"type":"operation.cancel","invocation_id":"nope"})"), Dispatch::Continue);
  EXPECT_EQ(logs_.lines().back(), "INFO Operation cancel invocation_id=nope cancelled=false");
}

// ---------------------------------------------------------------- select

TEST(Select, ReadySourcesAreTakenFromARandomStart) {
  // All three deadlines have already passed, so every arm is ready at each call. A fixed starting
  // order would keep returning the same index over 200 calls, so seeing all three shows that the
  // start varies.
  rt::Runtime runtime{2};
  std::set<std::size_t> seen = on_strand(runtime, []() -> asio::awaitable<std::set<std::size_t>> {
    const std::vector<SelectArm> arms{deadline_arm(steady::now()), deadline_arm(steady::now()),
                                      deadline_arm(steady::now())};
    std::set<std::size_t> seen;
    for (int i = 0; i < 200; ++i) seen.insert(co_await select(arms));
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 2}));
}

// A busy timer losing or winning against a channel never costs the channel
// an item, and items come out in order.
TEST(Select, LosingChannelWaitsKeepTheirItems) {
  // The producer pauses before every seventh item while the consumer races the channel against a
  // deadline 50 µs ahead. Each time the deadline wins, a new deadline is set and the channel is
  // waited on again. If a losing wait lost an item, the count or order below would be off.
  rt::Runtime runtime{4};
  constexpr int kItems = 300;
  auto received = on_strand(runtime, []() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = rt::make_channel<int>(2);
    // Only the producer holds a sender: the channel closes when it is done.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](rt::Sender<int> tx) -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            if (i % 7 == 0) co_await rt::sleep_for(100us);
            (void)co_await tx.send(i);
          }
        }(std::move(tx)),
        asio::detached);
    std::vector<int> got;
    // Filled by channel_arm when the channel wins; an inner nullopt means the channel closed,
    // which ends the loop.
    std::optional<std::optional<int>> slot;
    auto tick = steady::now();
    for (;;) {
      const std::vector<SelectArm> arms{channel_arm(rx, slot), deadline_arm(tick)};
      if (co_await select(arms) == 1) {
        tick = steady::now() + 50us;
        continue;
      }
      // The slot is cleared before the next select, so a later win starts from empty.
      auto item = std::move(*slot);
      slot.reset();
      if (!item) break;
      got.push_back(*item);
    }
    co_return got;
  }());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(received[i], i);
}

// Neither arm is ready when select starts. The token is cancelled after 20 ms while the deadline
// is 10 s away, so select must wake for the token and return index 1.
TEST(Select, WakesForASourceThatBecomesReady) {
  rt::Runtime runtime{2};
  const auto which = on_strand(runtime, []() -> asio::awaitable<std::size_t> {
    rt::CancellationToken token;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](rt::CancellationToken t) -> asio::awaitable<void> {
          co_await rt::sleep_for(20ms);
          t.cancel();
        }(token),
        asio::detached);
    const std::vector<SelectArm> arms{deadline_arm(steady::now() + 10s), token_arm(token)};
    co_return co_await select(arms);
  }());
  EXPECT_EQ(which, 1u);
}

// ---------------------------------------------------------------- attempt

TEST(Attempt, BearerRulesAroundTheSession) {
  // The SessionRunner stands in for a real session: it counts calls, keeps the bearer it received
  // and returns the chosen outcome. This lets run_attempt's work before and after the session be
  // checked on its own.
  LogCapture logs;
  rt::Runtime runtime{2};
  const auto state = durable_state();
  struct Seen {
    int sessions = 0;
    std::string bearer;
  };
  auto seen = std::make_shared<Seen>();
  auto session_with = [seen](SessionOutcome outcome) -> SessionRunner {
    return [seen, outcome](ConnectionConfig, credentials::Bearer b, rt::CancellationToken,
                           rt::CancellationToken) -> asio::awaitable<SessionOutcome> {
      ++seen->sessions;
      seen->bearer = std::string(b.text());
      co_return outcome;
    };
  };
  // Passed to every attempt and never cancelled here.
  rt::CancellationToken root, reset;

  // A fresh bearer that the gateway refuses: parking is the supervisor's
  // decision, the outcome stays.
  auto cfg = config_for(state, "ws://user:pw@127.0.0.1:9/ws?key=abc", "tok-1");
  // The logged URL is redacted, with the userinfo gone and the query value masked.
  EXPECT_EQ(runtime.block_on(run_attempt(cfg, root, reset, session_with(AuthFailed{}))), SessionOutcome(AuthFailed{}));
  EXPECT_EQ(seen->bearer, "tok-1");
  EXPECT_THAT(logs.lines(), ::testing::Contains("INFO Connecting to gateway url=ws://127.0.0.1:9/ws?key=<redacted>"));

  // A refused bearer from the cache is forgotten and counts as a disconnect.
  auto cached = config_for(state, "ws://127.0.0.1:9/ws", "tok-2");
  ASSERT_TRUE(runtime.block_on(cached.tokens->bearer()).ok());
  EXPECT_EQ(runtime.block_on(run_attempt(cached, root, reset, session_with(AuthFailed{}))),
            SessionOutcome(Disconnected{"Auth rejected on a cached credential \u2014 re-minting", false}));
  auto again = runtime.block_on(cached.tokens->bearer());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->from_cache);

  // A token that cannot be sent never reaches a session.
  const int before = seen->sessions;
  auto bad = config_for(state, "ws://127.0.0.1:9/ws", "SECRET\r\nX: y");
  auto outcome = runtime.block_on(run_attempt(bad, root, reset, session_with(Shutdown{})));
  auto* d = std::get_if<Disconnected>(&outcome);
  ASSERT_NE(d, nullptr);
  EXPECT_THAT(d->reason, ::testing::StartsWith("Credential fetch failed: "));
  EXPECT_THAT(d->reason, Not(HasSubstr("SECRET")));
  EXPECT_FALSE(d->registered);
  EXPECT_EQ(seen->sessions, before);
}

// ---------------------------------------------------------------- reports

TEST(SendReport, WaitsForRoomAndIsDroppedWithItsSession) {
  // The queue holds one item. The first report goes straight in and comes out as its JSON
  // encoding.
  rt::Runtime runtime{2};
  auto [tx, rx] = rt::make_channel<std::string>(1);
  runtime.block_on(send_report(tx, protocol::BlobFetched{"f-1", 3}));
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>(R"({"type":"blob.fetched","fetch_id":"f-1","bytes":3})"));

  // A full queue holds the report back until the session ends; then it is
  // dropped and the sender goes on.
  ASSERT_FALSE(tx.try_send("filler").has_value());
  std::promise<void> sent;
  auto done = sent.get_future();
  asio::co_spawn(
      runtime.executor(),
      [](ops::FrameSender tx, std::promise<void> sent) -> asio::awaitable<void> {
        protocol::OutboundMessage report = protocol::TransferFailed{"s-1", "x"};
        co_await send_report(tx, std::move(report));
        sent.set_value();
      }(tx, std::move(sent)),
      asio::detached);
  // After 30 ms the report is still waiting for room.
  EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  EXPECT_EQ(done.wait_for(15s), std::future_status::ready);
}

}  // namespace
}  // namespace zorv::toolbox
