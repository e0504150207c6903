#include "entry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cli.hpp"
#include "control.hpp"
#include "log/log.hpp"
#include "logging.hpp"
#include "process/live_groups.hpp"
#include "stream_writer.hpp"
#include "supervisor.hpp"
#include "tasks.hpp"
#include "text/text.hpp"

namespace zorv::toolbox::entry {

namespace asio = boost::asio;

namespace {

// A duration as the drain record shows it: "15s", "250ms".
std::string duration_text(Timing::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns % 1000000000 == 0) return std::to_string(ns / 1000000000) + "s";
  if (ns % 1000000 == 0) return std::to_string(ns / 1000000) + "ms";
  if (ns % 1000 == 0) return std::to_string(ns / 1000) + "\u00b5s";
  return std::to_string(ns) + "ns";
}

// The supervisor and every session run on one strand; everything else on
// the runtime's threads.
asio::awaitable<void> supervise(asio::any_io_executor strand, DurableState& state,
                                rt::Receiver<control::ControlCommand> commands, RegistrationNotifier notifier,
                                RegistrationSignals signals, StreamWriter& events, Timing timing) {
  auto supervisor = run_supervised(state, std::move(commands), std::move(notifier), std::move(signals),
                                   [&events](const control::ControlEvent& event) { control::emit_event(event, events); },
                                   websocket_session(timing), timing);
  co_await asio::co_spawn(strand, std::move(supervisor), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> shutdown_signal(rt::CancellationToken root) {
  // Never destroyed: destroying the set would restore the default
  // dispositions, and a second SIGTERM during the drain would then kill the
  // process instead of changing nothing.
  auto* signals = new asio::signal_set(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) {
    const std::string line = "Failed to register SIGTERM handler: " + ec.message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    co_return;
  }
  boost::system::error_code int_ec;
  signals->add(SIGINT, int_ec);
  int signo = SIGINT;  // without an interrupt handler, that branch counts as an interrupt at once
  if (!int_ec) {
    auto [wait_ec, got] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return;
    signo = got;
  }
  ZORV_LOG(log::Level::Info, kEntryTarget,
           std::string("Shutdown signal received (") + (signo == SIGTERM ? "SIGTERM" : "ctrl-c") + ")");
  root.cancel();
}

namespace {

// A wait of the drain: for every tracked task to end, or for `deadline`. A
// function, not a lambda in drain_in_flight: g++ 12 gives a coroutine's
// frame the coroutine's linkage and warns (-Wsubobject-linkage) about a
// lambda kept there.
std::vector<SelectArm> drain_arms(const rt::TaskTracker& tracker, std::chrono::steady_clock::time_point deadline) {
  auto drained = [tracker]() -> asio::awaitable<void> { co_await tracker.wait(); };
  return std::vector<SelectArm>{
      SelectArm{[tracker] { return tracker.is_closed() && tracker.len() == 0; }, std::move(drained)},
      deadline_arm(deadline)};
}

}  // namespace

asio::awaitable<void> drain_in_flight(rt::TaskTracker tracker, Timing timing, std::function<void()> cancel_rest) {
  tracker.close();
  if (const auto running = tracker.len(); running != 0) {
    ZORV_LOG(log::Level::Info, kEntryTarget,
             "Draining in-flight operations count=" + std::to_string(running) +
                 " timeout=" + duration_text(timing.drain));
    const auto started = std::chrono::steady_clock::now();
    // What is still running by then is told to end, with time left for it
    // to do so inside the bound: commands get SIGTERM, and every task is
    // cancelled as operation.cancel would cancel it, so that it ends its
    // work and removes its temporary files before the process goes.
    const auto grace = std::min(timing.kill_grace, timing.drain);
    bool timed_out = co_await select(drain_arms(tracker, started + timing.drain - grace)) == 1;
    if (timed_out) {
      if (const auto commands = process::signal_live_groups(SIGTERM); commands != 0) {
        ZORV_LOG(log::Level::Info, kEntryTarget,
                 "Stopping running commands count=" + std::to_string(commands) +
                     " grace=" + duration_text(grace));
      }
      if (const auto running = tracker.len(); running != 0 && cancel_rest) {
        ZORV_LOG(log::Level::Info, kEntryTarget, "Cancelling in-flight operations count=" + std::to_string(running));
        cancel_rest();
      }
      timed_out = co_await select(drain_arms(tracker, started + timing.drain)) == 1;
    }
    if (timed_out) {
      ZORV_LOG(log::Level::Warn, kEntryTarget,
               "Operation drain timed out; abandoning " + std::to_string(tracker.len()) + " in-flight task(s)");
    }
  }
  ZORV_LOG(log::Level::Info, kSupervisorTarget, "Exiting supervised loop");
}

std::string thread_start_failure(const std::system_error& e) {
  const int err = e.code().value();
  std::string text = "cannot start a thread: " + text::os_error(err);
  if (err == EAGAIN) text += "; the limit on processes and threads of this user (ulimit -u) is too low";
  return text;
}

namespace {

// SIGKILL for the commands the drain's SIGTERM did not end, for any that
// no drain saw and for one starting now; abandoned tasks start none after
// this.
void end_running_commands() {
  process::end_live_groups();
  if (const auto ended = process::groups_signalled(); ended != 0) {
    ZORV_LOG(log::Level::Info, kEntryTarget, "Ended " + std::to_string(ended) + " running command(s)");
  }
}

}  // namespace

void run(rt::Runtime& runtime, ops::OperationRegistry registry, std::string_view toolbox_kind,
         bool create_workdir_default, int argc, char** argv) {
  Cli cli = parse_cli_or_exit(argc, argv);
  StreamWriter* log_stream = nullptr;
  StreamWriter* events = nullptr;
  try {
    log_stream = &init_logging();
    // Never destroyed, as standard error's writer.
    events = new StreamWriter(STDOUT_FILENO, control::event_stream_options());
  } catch (const std::system_error& e) {
    const std::string line = "Failed starting the standard stream writers: " + thread_start_failure(e) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(101);
  }
  if (cli.gateway_url || cli.token) {
    ZORV_LOG(log::Level::Info, kSupervisorTarget,
             "Supervised mode: --gateway-url/--token ignored; config arrives on stdin");
  }
  cli.gateway_url.reset();
  cli.token.reset();

  const Timing timing;
  // Nothing in the program sets a variable: this copy is the environment
  // of every later moment, read by operations on any thread.
  process::Environment env = process::Environment::capture();
  std::optional<std::string> home;
  if (const auto h = env.get("HOME")) home.emplace(*h);
  DurableState state{
      std::make_shared<const ops::OperationRegistry>(std::move(registry)),
      rt::TaskTracker(),
      ops::InvocationRegistry(),
      ops::SessionFrames(),
      std::move(home),
      std::string(toolbox_kind),
      cli.create_workdir.value_or(create_workdir_default),
      std::nullopt,
      ReconnectBackoff(timing),
      rt::CancellationToken(),
      rt::CancellationToken(),
      std::move(env),
  };
  log_escaped_failures(state.tracker);

  asio::co_spawn(runtime.executor(), shutdown_signal(state.root), asio::detached);
  std::optional<rt::Receiver<control::ControlCommand>> reader;
  try {
    reader.emplace(control::spawn_command_reader());
  } catch (const std::system_error& e) {
    const std::string line = "Failed starting the control channel reader: " + thread_start_failure(e) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(101);
  }
  auto commands = std::move(*reader);
  auto [notifier, signals] = make_registration_channel();

  asio::any_io_executor strand = asio::make_strand(runtime.context());
  try {
    runtime.block_on(
        supervise(strand, state, std::move(commands), std::move(notifier), std::move(signals), *events, timing));
  } catch (const std::exception& e) {
    ZORV_LOG(log::Level::Error, kSupervisorTarget, std::string("Supervisor failed: ") + e.what());
  }

  // Whatever the way out, no command outlives the program.
  end_running_commands();
  // The last events and records, as far as the parent takes them in time.
  const auto flush_deadline = std::chrono::steady_clock::now() + timing.exit_flush;
  events->flush_until(flush_deadline);
  log_stream->flush_until(flush_deadline);
  // Static destructors must not run while abandoned tasks and the blocked
  // standard-input thread still use what they would destroy.
  ::_exit(0);
}

}  // namespace zorv::toolbox::entry
