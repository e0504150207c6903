/*
 * Runs the supervisor's state machine, run_supervised, against a scripted fake session, and checks
 * the control events, log records and session attempts it produces; a second suite checks the
 * drain of in-flight tasks. The Supervising fixture captures log records and starts run_supervised
 * on a strand with a command channel and a session factory that hands out Script entries in order.
 * It stores events, records and attempts under one mutex, whose condition variable wakes the
 * waiting helpers. Tests push commands through the channel, then wait with next_event, saw_log or
 * attempts, each bounded by kWait.
 */
#include "supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "durable_state.hpp"
#include "entry.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace zorv::toolbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using control::ControlCommand;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// How long a test waits for an event before it gives up: waits end as soon
// as the event comes, so this only needs to be long enough for a sanitizer
// build on a busy machine.
constexpr auto kWait = 15s;

// The exact JSON text of each control event as event_text renders it; next_event compares whole
// strings, so key order and spacing matter.
const char* const HELLO = R"({"type":"hello","version":"0.3.3179+5cb2972","control_protocol":1})";
const char* const CONNECTING = R"({"type":"state.connecting"})";
const char* const REGISTERED = R"({"type":"state.registered"})";
const char* const RESET = R"({"type":"state.disconnected","reason":"Session reset by supervisor"})";
const char* const PARKED_SUSPENDED = R"({"type":"state.parked","cause":"suspended"})";

std::string parked(const char* cause) { return std::string(R"({"type":"state.parked","cause":")") + cause + "\"}"; }
std::string disconnected(const std::string& reason) {
  return R"({"type":"state.disconnected","reason":")" + reason + "\"}";
}

// The timings of the program, shrunk so that a whole state machine runs in
// well under a second.
Timing fast_timing() {
  Timing t;
  // With these values, consecutive failures wait about 40, 80 and then 160 ms, the cap.
  t.backoff_base = 40ms;
  t.backoff_max = 160ms;
  // The 300 ms registered session in the back-off test is chosen to outlast this, so that the
  // back-off is reset.
  t.stable_session = 250ms;
  t.drain = 300ms;
  return t;
}

// One scripted session: what it does once the supervisor has started it.
struct Script {
  int registrations = 0;                  // signals sent at once
  Timing::Duration hold{};                // then runs this long...
  std::optional<SessionOutcome> outcome;  // ...and ends with this; none: until reset or root
  // How long closing takes after a reset (unless the test holds it with
  // hold_closing()).
  Timing::Duration closing = std::chrono::milliseconds(30);
};

class Supervising : public ::testing::Test {
 public:
  // The sink captures `this` and writes "LEVEL target message"; the destructor removes it only
  // after the supervised loop has ended.
  Supervising() {
    log::install(
        [this](const log::Record& r) {
          std::lock_guard lk(mu_);
          logs_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " +
                          std::string(r.message));
          cv_.notify_all();
        },
        nullptr);
  }

  // Order matters here. Dropping the sender and cancelling root make run_supervised return.
  // Waiting on done_ keeps its callbacks, which touch this fixture, from running once the members
  // are gone. Only then is the sink removed.
  ~Supervising() override {
    if (commands_) commands_.reset();
    state_.root.cancel();
    if (done_.valid()) done_.wait_for(kWait);
    log::install(nullptr, nullptr);
  }

  // Tests set state_.backoff or call hold_closing() before this, because the supervisor starts
  // running at once on the runtime's threads.
  void start(std::deque<Script> scripts = {}) {
    scripts_ = std::move(scripts);
    auto [tx, rx] = rt::make_channel<ControlCommand>(control::COMMAND_CHANNEL_CAPACITY);
    commands_.emplace(std::move(tx));
    auto [notifier, signals] = make_registration_channel();
    // A strand serialises run_supervised's own steps, although the runtime has two threads.
    auto strand = asio::make_strand(runtime_.context());
    // done_ becomes ready when run_supervised returns; finished() and the destructor wait on it.
    done_ = asio::co_spawn(
        strand,
        run_supervised(
            state_, std::move(rx), std::move(notifier), std::move(signals),
            [this](const control::ControlEvent& e) {
              std::lock_guard lk(mu_);
              events_.push_back(control::event_text(e));
              cv_.notify_all();
            },
            [this](ConnectionConfig cfg, credentials::Bearer b, rt::CancellationToken root,
                   rt::CancellationToken reset) { return fake_session(this, std::move(cfg), b, root, reset); },
            timing_),
        asio::use_future);
  }

  // Records the attempt as "url token" and takes the next Script, or a default one when none are
  // left. It then sends the script's registration signals and waits for its hold. It returns the
  // script's outcome if one is set; otherwise it waits for the root token (Shutdown) or the reset
  // token. After a reset it closes after script.closing, or once let_close() is called, and
  // reports Disconnected.
  static asio::awaitable<SessionOutcome> fake_session(Supervising* self, ConnectionConfig cfg,
                                                      credentials::Bearer bearer, rt::CancellationToken root,
                                                      rt::CancellationToken reset) {
    Script script;
    {
      std::lock_guard lk(self->mu_);
      self->attempts_.push_back(cfg.gateway_url.href() + " " + std::string(bearer.text()));
      if (!self->scripts_.empty()) {
        script = std::move(self->scripts_.front());
        self->scripts_.pop_front();
      }
      self->cv_.notify_all();
    }
    // Each notify becomes one state.registered event, as RegistrationSignalsBecomeOneEventEach
    // checks.
    for (int i = 0; i < script.registrations; ++i) cfg.registration->notify();
    if (script.hold > Timing::Duration::zero()) co_await rt::sleep_for(script.hold);
    if (script.outcome) co_return *script.outcome;
    const std::vector<SelectArm> arms{token_arm(root), token_arm(reset)};
    // select gives the index of the arm that fired: 0 is the root token and ends with Shutdown;
    // the other is the reset.
    if (co_await select(arms) == 0) co_return Shutdown{};
    if (self->closing_held_) {
      const std::vector<SelectArm> released{token_arm(*self->closing_held_)};
      co_await select(released);
    } else {
      co_await rt::sleep_for(script.closing);
    }
    // The flag is true only when this script sent registrations.
    co_return Disconnected{"Session reset by supervisor", script.registrations > 0};
  }

  // From now on a reset session ends only once let_close() is called, so
  // that the supervisor can take every command sent with the one that reset
  // it, however slowly it runs. Call before start().
  void hold_closing() { closing_held_.emplace(); }
  // Must follow hold_closing(), which creates the token. Cancelling it releases every session
  // waiting on it.
  void let_close() { closing_held_->cancel(); }

  // try_send returns a value only when it could not queue the command; the test fails then instead
  // of blocking.
  void send(ControlCommand c) { ASSERT_FALSE(commands_->try_send(std::move(c)).has_value()); }
  void set_config(std::string_view url, std::string token) {
    // value() is taken unchecked, so the URL must parse.
    send(control::SetConfig{std::move(Url::parse(url)).value(), std::move(token)});
  }
  void kick(control::KickReason r) { send(control::Kick{r}); }
  void park() { send(control::Park{control::ParkReason::Suspend}); }
  // Dropping the only sender ends the channel, which the supervisor treats as end of input (see
  // the "Parent exited" record).
  void close_commands() { commands_.reset(); }

  // The next event not yet taken, or "<none>" after kWait.
  std::string next_event() {
    std::unique_lock lk(mu_);
    // taken_ counts the events already returned, so each event is handed out once, in arrival
    // order.
    if (!cv_.wait_for(lk, kWait, [&] { return events_.size() > taken_; })) return "<none>";
    return events_[taken_++];
  }

  // Events that arrive within `d`, taken.
  std::vector<std::string> events_within(std::chrono::milliseconds d) {
    // Sleeps the whole duration, then takes what came. An empty result shows only that nothing
    // happened within that window.
    std::this_thread::sleep_for(d);
    std::lock_guard lk(mu_);
    std::vector<std::string> out(events_.begin() + static_cast<std::ptrdiff_t>(taken_), events_.end());
    taken_ = events_.size();
    return out;
  }

  // Waits for a record whose "LEVEL target message" contains `part`.
  bool saw_log(const std::string& part) {
    std::unique_lock lk(mu_);
    // Scans every record so far, not just new ones, so a record logged before the call still
    // counts.
    return cv_.wait_for(lk, kWait, [&] {
      for (const auto& l : logs_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

  // The sessions started so far, as "url token", once there are `n`.
  std::vector<std::string> attempts(std::size_t n = 0) {
    std::unique_lock lk(mu_);
    // Gives up after kWait with fewer than n, so the caller's expectation fails on the list
    // instead of hanging; n = 0 returns at once.
    cv_.wait_for(lk, kWait, [&] { return attempts_.size() >= n; });
    return attempts_;
  }

  bool finished() { return done_.wait_for(kWait) == std::future_status::ready; }

  // backoff_ms of every "Disconnected: ..." record so far.
  std::vector<long> backoffs() {
    std::vector<long> out;
    // The number ending each record that has one; in these tests that is the wait chosen after
    // each disconnect.
    static const std::regex re("backoff_ms=(\\d+)$");
    for (const auto& l : logs()) {
      std::smatch m;
      if (std::regex_search(l, m, re)) out.push_back(std::stol(m[1]));
    }
    return out;
  }

  // Declared first, so it is destroyed after every other member.
  rt::Runtime runtime_{2};
  Timing timing_ = fast_timing();
  // Built from timing_, which is declared above it; members initialise in declaration order.
  DurableState state_ = test_support::durable_state({}, timing_);
  // An optional so that resetting it drops the sender and closes the channel.
  std::optional<rt::Sender<ControlCommand>> commands_;
  std::future<void> done_;

  // Guards events_, taken_, logs_, attempts_ and scripts_; cv_ is notified on each addition.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::size_t taken_ = 0;
  std::vector<std::string> logs_;
  std::vector<std::string> attempts_;
  std::deque<Script> scripts_;
  // Read by fake_session without taking mu_.
  std::optional<rt::CancellationToken> closing_held_;
};

constexpr const char* kUrl = "ws://127.0.0.1:9/ws/tools";

TEST_F(Supervising, NothingHappensBeforeTheFirstConfig) {
  // Commands are taken in order, so once the park record is seen, the record of the kick sent
  // before it is already there.
  start();
  EXPECT_EQ(next_event(), HELLO);
  kick(control::KickReason::Manual);
  park();
  ASSERT_TRUE(saw_log("INFO zorv_toolbox::supervisor Ignoring park with no gateway config reason=Suspend"));
  EXPECT_THAT(logs(), Contains("INFO zorv_toolbox::supervisor Ignoring kick with no gateway config reason=Manual"));
  set_config(kUrl, "tok");
  EXPECT_EQ(next_event(), CONNECTING);
  ASSERT_TRUE(saw_log("Connecting to gateway url=ws://127.0.0.1:9/ws/tools"));
  EXPECT_THAT(attempts(1), ElementsAre("ws://127.0.0.1:9/ws/tools tok"));
}

TEST_F(Supervising, AConfigWithoutAnHttpEquivalentIsForgotten) {
  start();
  EXPECT_EQ(next_event(), HELLO);
  // An http scheme gives no HTTP base URL, so the config is dropped. A later kick still finds no
  // config, and no session starts.
  set_config("http://127.0.0.1:9/ws", "tok");
  ASSERT_TRUE(saw_log("ERROR zorv_toolbox::supervisor Rejecting gateway config: cannot derive HTTP base URL from "
                      "gateway URL: "));
  kick(control::KickReason::Resume);
  ASSERT_TRUE(saw_log("Ignoring kick with no gateway config reason=Resume"));
  EXPECT_THAT(events_within(50ms), ElementsAre());
  EXPECT_THAT(attempts(), ElementsAre());
}

// The parameter is an index into the outcome table, plus the cause text the parked event carries.
class ParkedBy : public Supervising, public ::testing::WithParamInterface<std::pair<int, const char*>> {};

TEST_P(ParkedBy, ACauseAndStaysUntilKickedOrReconfigured) {
  const SessionOutcome outcomes[] = {Displaced{}, AuthFailed{}, Unsupported{}};
  const char* const names[] = {"Displaced", "AuthFailed", "Unsupported"};
  const auto [index, cause] = GetParam();
  // Registers once, then ends at once with the chosen outcome.
  start({Script{1, {}, outcomes[index]}});
  EXPECT_EQ(next_event(), HELLO);
  set_config(kUrl, "tok");
  EXPECT_EQ(next_event(), CONNECTING);
  EXPECT_EQ(next_event(), REGISTERED);
  EXPECT_EQ(next_event(), parked(cause));
  EXPECT_THAT(logs(), Contains(std::string("WARN zorv_toolbox::supervisor Parked cause=") + names[index] +
                               " \u2014 waiting for new config or kick"));

  // Neither a park nor the same config moves it; a changed one does.
  park();
  set_config(kUrl, "tok");
  // The unchanged-config record comes from the last command, so the park record before it is
  // already in logs().
  ASSERT_TRUE(saw_log("Config unchanged \u2014 staying parked"));
  EXPECT_THAT(logs(), Contains("INFO zorv_toolbox::supervisor Park requested while parked reason=Suspend \u2014 "
                               "staying parked"));
  EXPECT_THAT(events_within(50ms), ElementsAre());
  set_config(kUrl, "tok-2");
  EXPECT_EQ(next_event(), CONNECTING);
  // Waits for the second session, which must use the new token.
  EXPECT_THAT(attempts(2), ElementsAre(std::string(kUrl) + " tok", std::string(kUrl) + " tok-2"));
}

INSTANTIATE_TEST_SUITE_P(Causes, ParkedBy,
                         ::testing::Values(std::make_pair(0, "displaced"), std::make_pair(1, "auth_failed"),
                                           std::make_pair(2, "unsupported")));

TEST_F(Supervising, KickWhileParkedReconnectsWithTheStoredConfig) {
  start({Script{0, {}, Displaced{}}});
  EXPECT_EQ(next_event(), HELLO);
  set_config(kUrl, "tok");
  EXPECT_EQ(next_event(), CONNECTING);
  EXPECT_EQ(next_event(), parked("displaced"));
  kick(control::KickReason::NetworkOnline);
  EXPECT_EQ(next_event(), CONNECTING);
  EXPECT_THAT(logs(), Contains("INFO zorv_toolbox::supervisor Kick received while parked reason=NetworkOnline \u2014 "
                               "reconnecting"));
}

TEST_F(Supervising, RegistrationSignalsBecomeOneEventEach) {
  // Two registrations give two events; after 20 ms the session ends, and the next CONNECTING comes
  // only after the back-off. It starts a default script, which runs until teardown.
  start({Script{2, 20ms, Disconnected{"Stream ended", true}}});
  EXPECT_EQ(next_event(), HELLO);
  set_config(kUrl, "tok");
  EXPECT_EQ(next_event(), CONNECTING);
  EXPECT_EQ(next_event(), REGISTERED);
  EXPECT_EQ(next_event(), REGISTERED);
  EXPECT_EQ(next_event(), disconnected("Stream ended"));
  ASSERT_TRUE(saw_log("WARN zorv_toolbox::supervisor Disconnected: Stream ended backoff_ms="));
  EXPECT_EQ(next_event(), CONNECTING);  // after the back-off
}

TEST_F(Supervising, BackoffGrowsAndARegisteredStableSessionResetsIt) {
  const Disconnected quick{"Connection failed: IO error: Connection refused (os error 111)", false};
  // Four quick failures, then one registered session held 300 ms (longer than stable_session), one
  // more failure, and a default script that keeps the seventh session open.
  start({Script{0, {}, quick}, Script{0, {}, quick}, Script{0, {}, quick}, Script{0, {}, quick},
         Script{1, 300ms, Disconnected{"Stream ended", true}}, Script{0, {}, quick}, Script{}});
  EXPECT_EQ(next_event(), HELLO);
  set_config(kUrl, "tok");
  // i counts sessions: the fifth (i == 4) registers, and the seventh (i == 6) never disconnects,
  // so it has no disconnected event.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(next_event(), CONNECTING) << i;
    if (i == 4) {
      EXPECT_EQ(next_event(), REGISTERED);
    }
    if (i < 6) {
      EXPECT_THAT(next_event(), HasSubstr("state.disconnected")) << i;
    }
  }
  // Bases 40, 80, 160, 160 ms (the cap), then 40 after the stable session
  // and 80 after the next failure, each shortened by less than half.
  const auto got = backoffs();
  // Six disconnects, one back-off each.
  ASSERT_EQ(got.size(), 6u);
  const long bases[] = {40, 80, 160, 160, 40, 80};
  for (std::size_t i = 0; i < got.size(); ++i) {
    // For the 160 ms cap, any value in (80, 160] passes.
    EXPECT_GT(got[i], bases[i] / 2) << i;
    EXPECT_LE(got[i], bases[i]) << i;
  }
}

TEST_F(Supervising, ParkDuringASessionSuspendsUntilARealResume) {
  start();
  EXPECT_EQ(next_event(), HELLO);
  set_config(kUrl, "tok");
  EXPECT_EQ(next_event(), CONNECTING);
  park();
  EXPECT_EQ(next_event(), RESET);
  EXPECT_EQ(next_event(), PARKED_SUSPENDED);
  EXPECT_THAT(logs(), Contains("INFO zorv_toolbox::supervisor Park requested reason=Suspend \u2014 closing session"));

  // While suspended, a network_online kick, another park and a changed config send no event. Only
  // a Resume kick reconnects, and it uses the token absorbed meanwhile.
  kick(control::KickReason::NetworkOnline);
  park();
  set_config(kUrl, "tok-new");
  ASSERT_TRUE(saw_log("Config updated while suspended \u2014 absorbed, staying parked"));
  EXPECT_THAT(logs(), Contains("INFO zorv_toolbox::supervisor Ignoring network_online kick while suspended"));
  EXPECT_THAT(events_within(50ms), ElementsAre());

  kick(control::KickReason::Resume);
  EXPECT_EQ(next_event(), CONNECTING);
  EXPECT_THAT(logs(), Contains("INFO zorv_toolbox::supervisor Kick received while suspended reason=Resume \u2014 "
                               "reconnecting"));
  EXPECT_THAT(attempts(2), ElementsAre(std::string(kUrl) + " tok", std::string(kUrl) + " tok-new"));
}

TEST_F(Supervising, CommandsDuringASession) {
  const std::string changed = "Gateway config changed \u2014 resetting session";
  const std::string parking = "Park requested reason=Suspend \u2014 closing session";
  const std::string kicked = "Kick received reason=Manual \u2014 resetting session";
  struct Case {
    const char* name;
    std::function<void(Supervising&)> commands;
    std::vector<std::string> taken;     // the records of the commands that were acted on
    std::vector<std::string> events;    // after the first connecting
    std::vector<std::string> attempts;  // tokens
  };
  const Case cases[] = {
      {"same config: nothing",
       [](Supervising& s) { s.set_config(kUrl, "tok"); },
       {},
       {},
       {"tok"}},
      {"changed config: reset and reconnect with it",
       [](Supervising& s) { s.set_config(kUrl, "tok-2"); },
       {changed},
       {RESET, CONNECTING},
       {"tok", "tok-2"}},
      {"park then a changed config: reconnect instead of parking",
       [](Supervising& s) {
         // Both commands arrive while the reset session is held open, so the changed config taken
         // after the park decides the outcome.
         s.park();
         s.set_config(kUrl, "tok-3");
       },
       {parking, changed},
       {RESET, CONNECTING},
       {"tok", "tok-3"}},
      {"park then kick: reconnect",
       [](Supervising& s) {
         s.park();
         s.kick(control::KickReason::Manual);
       },
       {parking, kicked},
       {RESET, CONNECTING},
       {"tok", "tok"}},
      {"kick: reconnect at once",
       [](Supervising& s) { s.kick(control::KickReason::Manual); },
       {kicked},
       {RESET, CONNECTING},
       {"tok", "tok"}},
  };
  // Each case needs a fresh fixture; a local subclass with an empty TestBody can be built in
  // place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct One : Supervising {
      void TestBody() override {}
    } s;
    // Holding the close keeps the first session closing until every command of the case has been
    // taken, whatever the scheduling.
    s.hold_closing();
    s.start();
    ASSERT_EQ(s.next_event(), HELLO);
    s.set_config(kUrl, "tok");
    ASSERT_EQ(s.next_event(), CONNECTING);
    c.commands(s);
    // The records are awaited before the session is released, so the events below reflect all the
    // commands together.
    for (const auto& record : c.taken) ASSERT_TRUE(s.saw_log(record)) << record;
    s.let_close();
    for (const auto& event : c.events) EXPECT_EQ(s.next_event(), event);
    // The session is still running in every case: nothing follows.
    EXPECT_THAT(s.events_within(150ms), ElementsAre());
    std::vector<std::string> tokens;
    // The token is the text after the last space of "url token".
    for (const auto& a : s.attempts(c.attempts.size())) tokens.push_back(a.substr(a.rfind(' ') + 1));
    EXPECT_EQ(tokens, c.attempts);
  }
}

TEST_F(Supervising, DuringTheBackOff) {
  // The back-off is too long to pass by itself within the test: the
  // commands end it.
  state_.backoff = ReconnectBackoff([] {
    Timing t;
    t.backoff_base = 10s;
    t.backoff_max = 10s;
    return t;
  }());
  start({Script{0, {}, Disconnected{"Stream ended", false}}, Script{0, {}, Disconnected{"Stream ended", false}},
         Script{0, {}, Disconnected{"Stream ended", false}}});
  EXPECT_EQ(next_event(), HELLO);
  set_config(kUrl, "tok");
  EXPECT_EQ(next_event(), CONNECTING);
  EXPECT_EQ(next_event(), disconnected("Stream ended"));
  set_config(kUrl, "tok");  // the same config: reconnect at once
  EXPECT_EQ(next_event(), CONNECTING);
  EXPECT_EQ(next_event(), disconnected("Stream ended"));
  kick(control::KickReason::Manual);
  EXPECT_EQ(next_event(), CONNECTING);
  ASSERT_TRUE(saw_log("Kick received during backoff reason=Manual"));
  EXPECT_EQ(next_event(), disconnected("Stream ended"));
  // No session is running here, so parking emits no reset event, only the parked one.
  park();
  EXPECT_EQ(next_event(), PARKED_SUSPENDED);
  ASSERT_TRUE(saw_log("Park requested during backoff reason=Suspend"));
  // Three sessions in all: the park started none.
  EXPECT_EQ(attempts(3).size(), 3u);
}

TEST_F(Supervising, EndOfInputDuringASessionShutsDownThroughTheRootToken) {
  start();
  EXPECT_EQ(next_event(), HELLO);
  set_config(kUrl, "tok");
  EXPECT_EQ(next_event(), CONNECTING);
  // With a session running, end of input logs "Parent exited" and cancels the root token, so the
  // fake session returns Shutdown.
  close_commands();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(state_.root.is_cancelled());
  EXPECT_THAT(events_within(0ms), ElementsAre());  // Shutdown emits no event
  const auto l = logs();
  EXPECT_THAT(l, Contains("INFO zorv_toolbox::supervisor Parent exited \u2014 shutting down"));
  // The exit record is the last thing logged.
  EXPECT_EQ(l.back(), "INFO zorv_toolbox::supervisor Exiting supervised loop");
}

TEST_F(Supervising, EndOfInputOrRootTokenInAWaitingStateExitsAtOnce) {
  struct Case {
    const char* name;
    std::deque<Script> scripts;
    std::string last_event;
    bool by_root;
  };
  const Case cases[] = {
      {"waiting for a config", {}, HELLO, false},
      {"parked", {Script{0, {}, Displaced{}}}, parked("displaced"), false},
      {"parked, by the root token", {Script{0, {}, Unsupported{}}}, parked("unsupported"), true},
      {"backing off", {Script{0, {}, Disconnected{"Stream ended", false}}}, disconnected("Stream ended"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct One : Supervising {
      void TestBody() override {}
    } s;
    // A 10 s base keeps the "backing off" case waiting until the test ends it.
    s.state_.backoff = ReconnectBackoff([] {
      Timing t;
      t.backoff_base = 10s;
      return t;
    }());
    s.start(c.scripts);
    ASSERT_EQ(s.next_event(), HELLO);
    if (c.last_event != HELLO) {
      s.set_config(kUrl, "tok");
      ASSERT_EQ(s.next_event(), CONNECTING);
      ASSERT_EQ(s.next_event(), c.last_event);
    }
    // Either way out is tried: cancelling the root directly, or closing the channel.
    if (c.by_root) {
      s.state_.root.cancel();
    } else {
      s.close_commands();
    }
    ASSERT_TRUE(s.finished());
    // In a waiting state neither way logs "Parent exited"; that record appears only when a session
    // had to be shut down.
    EXPECT_THAT(s.logs(), Not(Contains(HasSubstr("Parent exited"))));
    EXPECT_EQ(s.logs().back(), "INFO zorv_toolbox::supervisor Exiting supervised loop");
  }
}

// ---------------------------------------------------------------- drain

// The drain waits for the tracked tasks; `kill_grace` before its bound it
// cancels what still runs, and what then ends lets it return early, while
// what does not is abandoned at the bound.
TEST(Drain, WaitsForTrackedTasksThenCancelsThemAndAbandonsWhatStillRuns) {
  // The bounds leave a loaded machine room to end the short tasks in time;
  // the long task outlasts any bound.
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> tasks;
    bool ends_when_cancelled;  // one more task, which runs until it is cancelled
    Timing::Duration drain;
    Timing::Duration grace;
    std::vector<std::string> records;
  };
  const std::string exiting = "INFO zorv_toolbox::supervisor Exiting supervised loop";
  // Worked case: with a 20 s bound and a 19 s grace, the cancel comes about 1 s after the drain
  // starts. In the last case the grace exceeds the bound, and both tasks are still counted when
  // the cancel is logged, so it comes before the 30 ms task ends.
  const Case cases[] = {
      {"nothing in flight", {}, false, 400ms, 3s, {exiting}},
      {"a task that ends in time",
       {60ms},
       false,
       10s,
       3s,
       {"INFO zorv_toolbox::entry Draining in-flight operations count=1 timeout=10s", exiting}},
      {"a task that ends when it is cancelled",
       {},
       true,
       20s,
       19s,
       {"INFO zorv_toolbox::entry Draining in-flight operations count=1 timeout=20s",
        "INFO zorv_toolbox::entry Cancelling in-flight operations count=1", exiting}},
      {"one of two outlives the bound",
       {30ms, std::chrono::hours(1)},
       false,
       1s,
       3s,
       {"INFO zorv_toolbox::entry Draining in-flight operations count=2 timeout=1s",
        "INFO zorv_toolbox::entry Cancelling in-flight operations count=2",
        "WARN zorv_toolbox::entry Operation drain timed out; abandoning 1 in-flight task(s)", exiting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> records;
    log::install(
        [&](const log::Record& r) {
          std::lock_guard lk(mu);
          records.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " +
                            std::string(r.message));
        },
        nullptr);
    rt::Runtime runtime{2};
    rt::TaskTracker tracker;
    // Each task holds its own copy of the counter, not a reference into this iteration's stack.
    auto finished = std::make_shared<std::atomic<int>>(0);
    for (auto d : c.tasks) {
      tracker.spawn(runtime.executor(), [](std::chrono::milliseconds d,
                                           std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<void> {
        co_await rt::sleep_for(d);
        ++*f;
      }(d, finished));
    }
    rt::CancellationToken token;
    if (c.ends_when_cancelled) {
      tracker.spawn(runtime.executor(), [](rt::CancellationToken t,
                                           std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<void> {
        co_await t.cancelled();
        ++*f;
      }(token, finished));
    }
    int cancels = 0;
    Timing t;
    t.drain = c.drain;
    t.kill_grace = c.grace;
    const auto started = std::chrono::steady_clock::now();
    // drain_in_flight calls this at the cancel point; here it cancels the token the extra task
    // waits on.
    auto drain = entry::drain_in_flight(tracker, t, [&] {
      ++cancels;
      token.cancel();
    });
    // get() blocks the test thread until the drain returns.
    asio::co_spawn(asio::make_strand(runtime.context()), std::move(drain), asio::use_future).get();
    const auto took = std::chrono::steady_clock::now() - started;
    log::install(nullptr, nullptr);
    EXPECT_EQ(records, c.records);
    EXPECT_TRUE(tracker.is_closed());
    // Only the cases with a "Cancelling" record have more than two records, and in each of them
    // the callback must run once.
    EXPECT_EQ(cancels, c.records.size() > 2 ? 1 : 0);
    // With a single task, the drain must return as soon as that task ends.
    if (c.tasks.size() + c.ends_when_cancelled == 1) {
      EXPECT_EQ(*finished, 1);
      EXPECT_LT(took, c.drain);  // returned when the task ended, not at the bound
    }
    if (c.ends_when_cancelled) { EXPECT_GE(took, c.drain - c.grace); }  // not cancelled before its time
    // The hour-long case: the drain returns only at the bound, the short task has finished, and
    // the long one is still tracked.
    if (c.tasks.size() == 2) {
      EXPECT_GE(took, c.drain);
      EXPECT_EQ(*finished, 1);
      EXPECT_EQ(tracker.len(), 1u);  // still running: abandoned
    }
  }
}

}  // namespace
}  // namespace zorv::toolbox
