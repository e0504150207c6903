#pragma once
// The program's entry and exit: start-up in its fixed order, the signals
// that shut it down, the bounded drain of in-flight tasks and the exit.
// Shared with a worker build of the toolbox, hence the kind and the
// workdir-creation default as parameters.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "connection.hpp"
#include "operations/registry.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_tracker.hpp"

namespace zorv::toolbox::entry {

inline constexpr std::string_view kEntryTarget = "zorv_toolbox::entry";

// Reads the command line and the environment, sets up logging and the
// durable state, starts the signal task and the standard-input reader, runs
// the supervisor on `runtime` until it returns, and ends the process with
// status 0 without tearing anything down (tasks still running after the
// drain are abandoned with it). Help, version and command-line errors end
// the process earlier with their own status.
[[noreturn]] void run(rt::Runtime& runtime, ops::OperationRegistry registry, std::string_view toolbox_kind,
                      bool create_workdir_default, int argc, char** argv);

// Fires `root` on the first SIGTERM or interrupt. The handlers stay
// installed for the life of the process, so later signals change nothing.
boost::asio::awaitable<void> shutdown_signal(rt::CancellationToken root);

// Closes the tracker and waits for its tasks, at most `timing.drain`.
// What is still running `timing.kill_grace` before the bound is told to
// end: commands get SIGTERM (the exit sends SIGKILL to those left), and
// `cancel_rest` is called, which cancels the tasks.
boost::asio::awaitable<void> drain_in_flight(rt::TaskTracker tracker, Timing timing,
                                             std::function<void()> cancel_rest);

// Why the start-up could not start a thread, for its one line on standard
// error: the OS error, and when the limit on processes is the likely cause,
// that limit.
std::string thread_start_failure(const std::system_error& e);

}  // namespace zorv::toolbox::entry
