/*
 * Runs the gateway connection as a loop of steps, where each step method returns the next and
 * `run` dispatches until Exit, then drains the tracked tasks. Configuration builds a
 * ConnectionConfig from the stored GatewayConfig into `config_`, and Attempt hands it to a session
 * that runs as its own coroutine. While that session runs, Attempt keeps taking commands and
 * records them in a Pending value, which takes effect only once the session's outcome arrives.
 * Backoff, Parked, Suspended and Waiting only wait for commands, with a deadline in Backoff's
 * case. The stored config, the back-off and the tokens live in the DurableState the caller owns,
 * so they outlast every attempt.
 */
#include "supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <variant>

#include "entry.hpp"
#include "log/log.hpp"

namespace zorv::toolbox {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;
using control::ControlCommand;
using control::ParkCause;

// Each call makes a token provider of its own over the configured token, so a bearer cached during
// one attempt is never offered to the next. The URL is the only thing that can fail.
Result<ConnectionConfig, std::string> DurableState::connection_config(const GatewayConfig& config,
                                                                      RegistrationNotifier notifier) const {
  auto http = base_url(config.gateway_url);
  if (!http) return Err("cannot derive HTTP base URL from gateway URL: " + http.error());
  return ConnectionConfig{
      config.gateway_url,
      std::move(*http),
      home,
      std::make_shared<credentials::TokenProvider>(std::make_unique<credentials::StaticTokenSource>(config.token)),
      registry,
      tracker,
      invocations,
      frames,
      toolbox_kind,
      std::move(notifier),
      create_workdir,
      stop_tasks,
      env,
  };
}

// Invocations are cancelled first, then `stop_tasks` fires, which reaches the blob fetches and
// syncs spawned with that token.
void DurableState::cancel_in_flight() const {
  auto live = invocations;  // a handle on the shared registry
  live.cancel_all();
  stop_tasks.cancel();
}

namespace {

void log_supervisor(log::Level level, const std::string& message) { ZORV_LOG(level, kSupervisorTarget, message); }

// Only the URL and the token pass from the command into the config.
GatewayConfig from_command(const control::SetConfig& c) { return GatewayConfig{c.gateway_url, c.token}; }

// The session runs as its own coroutine so that the supervisor can take
// commands meanwhile; its outcome comes back through a one-slot channel.
asio::awaitable<void> attempt_and_report(ConnectionConfig config, rt::CancellationToken root,
                                         rt::CancellationToken reset, SessionRunner session,
                                         rt::Sender<SessionOutcome> done) {
  // Default-constructed, and overwritten on both paths below before it is sent.
  SessionOutcome outcome;
  try {
    outcome = co_await run_attempt(std::move(config), std::move(root), std::move(reset), std::move(session));
  } catch (const std::exception& e) {
    // A session that throws is treated like a disconnect before registration (the `false`), so it
    // backs off like any other lost connection.
    outcome = Disconnected{std::string("Session failed: ") + e.what(), false};
  }
  (void)done.try_send(std::move(outcome));
}

// What a command received during a live session asked for.
struct Reconnect {};
// Precedence in Attempt: a pending GatewayConfig outlives a later kick, and a park stores any
// pending config before it replaces it.
struct ParkRequest {};
using Pending = std::variant<std::monostate, Reconnect, ParkRequest, GatewayConfig>;

enum class Step { Configuration, Waiting, Attempt, Backoff, Parked, Suspended, Exit };

class Supervisor {
 public:
  Supervisor(DurableState& state, rt::Receiver<ControlCommand> commands, RegistrationNotifier notifier,
             RegistrationSignals signals, EventSink emit, SessionRunner session, Timing timing)
      : s_(state),
        commands_(std::move(commands)),
        notifier_(std::move(notifier)),
        signals_(std::move(signals)),
        emit_(std::move(emit)),
        session_(std::move(session)),
        timing_(timing) {}

  // Hello goes out before anything else, so the parent hears from the program even when no config
  // ever arrives.
  asio::awaitable<void> run() {
    emit_(control::Hello{});
    Step step = Step::Configuration;
    while (step != Step::Exit) {
      switch (step) {
        case Step::Configuration:
          step = configuration();
          break;
        case Step::Waiting:
          step = co_await waiting();
          break;
        case Step::Attempt:
          step = co_await attempt();
          break;
        case Step::Backoff:
          step = co_await backoff();
          break;
        case Step::Parked:
          step = co_await parked();
          break;
        case Step::Suspended:
          step = co_await suspended();
          break;
        case Step::Exit:
          break;
      }
    }
    // Every way out of the loop passes here, including the root token firing. `cancel_in_flight`
    // runs only if the drain stops waiting.
    co_await entry::drain_in_flight(s_.tracker, timing_, [&state = s_] { state.cancel_in_flight(); });
  }

 private:
  // The next command, or nullopt once the channel is closed and drained;
  // empty when the root token fired first.
  struct Woken {
    bool root = false;
    bool deadline = false;
    std::optional<ControlCommand> command;  // none with !root && !deadline: channel closed
  };

  // The arm order fixes the index that `select` returns: 0 is the root token, 1 is the command
  // channel and 2 is the deadline. Index 1 covers both a command and a closed channel.
  asio::awaitable<Woken> wait_command(std::optional<steady::time_point> deadline = std::nullopt) {
    std::optional<std::optional<ControlCommand>> cmd;
    std::vector<SelectArm> arms{token_arm(s_.root), channel_arm(commands_, cmd)};
    if (deadline) arms.push_back(deadline_arm(*deadline));
    const auto which = co_await select(arms);
    if (which == 0) co_return Woken{true, false, std::nullopt};
    if (which == 2) co_return Woken{false, true, std::nullopt};
    co_return Woken{false, false, std::move(*cmd)};
  }

  // Synchronous, because building the config needs no waiting.
  Step configuration() {
    if (!s_.stored) return Step::Waiting;
    auto cfg = s_.connection_config(*s_.stored, notifier_);
    if (!cfg) {
      log_supervisor(log::Level::Error, "Rejecting gateway config: " + cfg.error());
      // A config whose URL cannot be used is forgotten. Backoff and kicks then have nothing to
      // retry, and only a new `config.set` leads back here.
      s_.stored.reset();
      return Step::Waiting;
    }
    config_.emplace(std::move(*cfg));
    return Step::Attempt;
  }

  asio::awaitable<Step> waiting() {
    for (;;) {
      auto w = co_await wait_command();
      // A closed channel means the parent has gone, so the program exits.
      if (w.root || !w.command) co_return Step::Exit;
      if (auto* set = std::get_if<control::SetConfig>(&*w.command)) {
        s_.stored = from_command(*set);
        co_return Step::Configuration;
      }
      // Kicks and parks are logged and dropped. Any other command is dropped without a word.
      if (auto* kick = std::get_if<control::Kick>(&*w.command)) {
        log_supervisor(log::Level::Info, "Ignoring kick with no gateway config reason=" + control::log_name(kick->reason));
      } else if (auto* park = std::get_if<control::Park>(&*w.command)) {
        log_supervisor(log::Level::Info, "Ignoring park with no gateway config reason=" + control::log_name(park->reason));
      }
    }
  }

  asio::awaitable<Step> attempt() {
    emit_(control::Connecting{});
    const auto started = steady::now();
    // A token for this attempt only: a kick, a park or a new config cancels it to end the session,
    // and the root token stays untouched.
    rt::CancellationToken reset;
    // The config as it was when Attempt began, and what an incoming `config.set` is compared
    // against while no new config is pending.
    const GatewayConfig running = *s_.stored;  // what Configuration built this attempt from

    auto [done_tx, done_rx] = rt::make_channel<SessionOutcome>(1);
    asio::co_spawn(co_await asio::this_coro::executor,
                   attempt_and_report(std::move(*config_), s_.root, reset, session_, std::move(done_tx)),
                   asio::detached);
    // The built config has moved into the session, so the next Configuration step builds a fresh
    // one.
    config_.reset();

    Pending pending;
    bool commands_open = true;
    std::optional<std::optional<SessionOutcome>> done;
    std::optional<std::optional<ControlCommand>> cmd;
    for (;;) {
      std::vector<SelectArm> arms{channel_arm(done_rx, done),
                                  SelectArm{[this] { return signals_.try_take(); },
                                            [this] { return signals_.wait(); }}};
      if (commands_open) arms.push_back(channel_arm(commands_, cmd));
      const auto which = co_await select(arms);
      // The session has ended, whether with an outcome or with its channel closed.
      if (which == 0) break;
      if (which == 1) {
        // A registration during the session is passed on at once as an event.
        emit_(control::Registered{});
        continue;
      }
      std::optional<ControlCommand> command = std::move(*cmd);
      cmd.reset();
      if (!command) {
        log_supervisor(log::Level::Info, "Parent exited \u2014 shutting down");
        // Cancelling the root ends the session. The channel arm is dropped so that `select` does
        // not return the closed channel again and again.
        s_.root.cancel();
        commands_open = false;
      } else if (auto* kick = std::get_if<control::Kick>(&*command)) {
        log_supervisor(log::Level::Info, "Kick received reason=" + control::log_name(kick->reason) +
                                     " \u2014 resetting session");
        // A kick never replaces a pending config: the reconnect then happens with the new config,
        // which also resets the back-off.
        if (std::holds_alternative<std::monostate>(pending) || std::holds_alternative<ParkRequest>(pending)) {
          pending = Reconnect{};
        }
        reset.cancel();
      } else if (auto* park = std::get_if<control::Park>(&*command)) {
        log_supervisor(log::Level::Info, "Park requested reason=" + control::log_name(park->reason) +
                                     " \u2014 closing session");
        if (auto* cfg = std::get_if<GatewayConfig>(&pending)) s_.stored = std::move(*cfg);
        pending = ParkRequest{};
        reset.cancel();
      } else if (auto* set = std::get_if<control::SetConfig>(&*command)) {
        GatewayConfig incoming = from_command(*set);
        const auto* against = std::get_if<GatewayConfig>(&pending);
        // Example: A is running, and `config.set` B makes B pending and resets the session. A
        // later `config.set` A is compared with B, not A, so it differs and A becomes pending
        // again. A `config.set` equal to the running config with nothing pending is ignored.
        if (!incoming.same_as(against ? *against : running)) {
          log_supervisor(log::Level::Info, "Gateway config changed \u2014 resetting session");
          pending = std::move(incoming);
          reset.cancel();
        }
      }
    }

    // An inner empty value means the channel closed without an outcome. It is taken as a lost
    // session that never registered.
    SessionOutcome outcome = *done ? std::move(**done) : SessionOutcome(Disconnected{"Session lost", false});
    const auto length = steady::now() - started;
    while (signals_.try_take()) emit_(control::Registered{});
    if (auto* d = std::get_if<Disconnected>(&outcome)) emit_(control::Disconnected{d->reason});

    // Shutdown wins over anything pending. After it come the pending commands (reconnect, park,
    // new config) and only then the session's own outcome.
    if (std::holds_alternative<Shutdown>(outcome)) co_return Step::Exit;
    if (std::holds_alternative<Reconnect>(pending)) {
      s_.backoff.reset();
      co_return Step::Configuration;
    }
    if (std::holds_alternative<ParkRequest>(pending)) co_return Step::Suspended;
    if (auto* cfg = std::get_if<GatewayConfig>(&pending)) {
      s_.stored = std::move(*cfg);
      s_.backoff.reset();
      co_return Step::Configuration;
    }
    if (std::holds_alternative<Displaced>(outcome)) {
      cause_ = ParkCause::Displaced;
      co_return Step::Parked;
    }
    if (std::holds_alternative<AuthFailed>(outcome)) {
      cause_ = ParkCause::AuthFailed;
      co_return Step::Parked;
    }
    if (std::holds_alternative<Unsupported>(outcome)) {
      cause_ = ParkCause::Unsupported;
      co_return Step::Parked;
    }
    // Only Disconnected is left by now. The reason, the registered flag and the length are kept
    // for Backoff.
    last_ = std::get<Disconnected>(std::move(outcome));
    last_length_ = length;
    co_return Step::Backoff;
  }

  asio::awaitable<Step> backoff() {
    // The delay depends on whether the session registered and on how long it lasted.
    const auto delay = s_.backoff.delay_after(last_.registered, last_length_);
    log_supervisor(log::Level::Warn,
           "Disconnected: " + last_.reason + " backoff_ms=" +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    const auto until = steady::now() + delay;
    auto w = co_await wait_command(until);
    // The wait ran out: connect again with the stored config, without resetting the back-off.
    if (w.deadline) co_return Step::Configuration;
    if (w.root || !w.command) co_return Step::Exit;
    if (auto* kick = std::get_if<control::Kick>(&*w.command)) {
      log_supervisor(log::Level::Info, "Kick received during backoff reason=" + control::log_name(kick->reason));
      s_.backoff.reset();
      co_return Step::Configuration;
    }
    if (auto* park = std::get_if<control::Park>(&*w.command)) {
      log_supervisor(log::Level::Info, "Park requested during backoff reason=" + control::log_name(park->reason));
      co_return Step::Suspended;
    }
    if (auto* set = std::get_if<control::SetConfig>(&*w.command)) {
      GatewayConfig incoming = from_command(*set);
      // The stored config is replaced only when it differs. The back-off is reset either way.
      if (!s_.stored || !incoming.same_as(*s_.stored)) s_.stored = std::move(incoming);
      s_.backoff.reset();
      co_return Step::Configuration;
    }
    // Any other command cuts the wait short, and the back-off is not reset.
    co_return Step::Configuration;
  }

  // Only a kick or a config that differs from the stored one ends parking. Example: after
  // AuthFailed, the same token sent again stays parked, while a new token reconnects.
  asio::awaitable<Step> parked() {
    log_supervisor(log::Level::Warn, "Parked cause=" + control::log_name(cause_) + " \u2014 waiting for new config or kick");
    emit_(control::Parked{cause_});
    for (;;) {
      auto w = co_await wait_command();
      if (w.root || !w.command) co_return Step::Exit;
      if (auto* kick = std::get_if<control::Kick>(&*w.command)) {
        log_supervisor(log::Level::Info, "Kick received while parked reason=" + control::log_name(kick->reason) +
                                     " \u2014 reconnecting");
        s_.backoff.reset();
        co_return Step::Configuration;
      }
      if (auto* park = std::get_if<control::Park>(&*w.command)) {
        log_supervisor(log::Level::Info, "Park requested while parked reason=" + control::log_name(park->reason) +
                                     " \u2014 staying parked");
        continue;
      }
      if (auto* set = std::get_if<control::SetConfig>(&*w.command)) {
        GatewayConfig incoming = from_command(*set);
        if (s_.stored && incoming.same_as(*s_.stored)) {
          log_supervisor(log::Level::Info, "Config unchanged \u2014 staying parked");
          continue;
        }
        s_.stored = std::move(incoming);
        s_.backoff.reset();
        co_return Step::Configuration;
      }
    }
  }

  // Example: a `network_online` kick is ignored here, so a change of network does not undo a park,
  // while any other kick reconnects. A config sent meanwhile is kept and used at that reconnect.
  asio::awaitable<Step> suspended() {
    log_supervisor(log::Level::Warn, "Parked (suspended) \u2014 waiting for resume");
    emit_(control::Parked{ParkCause::Suspended});
    for (;;) {
      auto w = co_await wait_command();
      if (w.root || !w.command) co_return Step::Exit;
      if (auto* kick = std::get_if<control::Kick>(&*w.command)) {
        if (kick->reason == control::KickReason::NetworkOnline) {
          log_supervisor(log::Level::Info, "Ignoring network_online kick while suspended");
          continue;
        }
        log_supervisor(log::Level::Info, "Kick received while suspended reason=" + control::log_name(kick->reason) +
                                     " \u2014 reconnecting");
        s_.backoff.reset();
        co_return Step::Configuration;
      }
      if (auto* set = std::get_if<control::SetConfig>(&*w.command)) {
        log_supervisor(log::Level::Info, "Config updated while suspended \u2014 absorbed, staying parked");
        s_.stored = from_command(*set);
      }
    }
  }

  DurableState& s_;
  rt::Receiver<ControlCommand> commands_;
  RegistrationNotifier notifier_;
  RegistrationSignals signals_;
  EventSink emit_;
  SessionRunner session_;
  Timing timing_;

  // Empty outside the span from Configuration to the start of an attempt.
  std::optional<ConnectionConfig> config_;  // built by Configuration for the Attempt
  // Set by Attempt just before it returns Parked.
  ParkCause cause_ = ParkCause::Suspended;
  Disconnected last_;                       // the outcome the back-off follows
  // How long the last session lasted, which the back-off takes into account.
  Timing::Duration last_length_{};
};

// The coroutine behind run_supervised, internal: g++ 12 takes the frame of a
// coroutine with linkage for a type with linkage, and warns
// (-Wsubobject-linkage) about the lambdas and the types of the unnamed
// namespace kept in it.
asio::awaitable<void> run_supervisor(DurableState& state, rt::Receiver<ControlCommand> commands,
                                     RegistrationNotifier notifier, RegistrationSignals signals, EventSink emit,
                                     SessionRunner session, Timing timing) {
  // The Supervisor lives in this coroutine's frame, so it lasts exactly as long as the run.
  Supervisor supervisor(state, std::move(commands), std::move(notifier), std::move(signals), std::move(emit),
                        std::move(session), timing);
  co_await supervisor.run();
}

}  // namespace

asio::awaitable<void> run_supervised(DurableState& state, rt::Receiver<ControlCommand> commands,
                                     RegistrationNotifier notifier, RegistrationSignals signals, EventSink emit,
                                     SessionRunner session, Timing timing) {
  // Only passes on the awaitable. Nothing runs until the caller awaits or spawns it.
  return run_supervisor(state, std::move(commands), std::move(notifier), std::move(signals), std::move(emit),
                        std::move(session), timing);
}

}  // namespace zorv::toolbox
