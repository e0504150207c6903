#pragma once
// proc.bash v1 and v2: one shell command line run as `bash -c` in the
// invocation's workdir, in a process group of its own, with its output
// streamed live and kept within a bounded record. It ends as exited, timed
// out (SIGKILL to the group at the cap) or cancelled (SIGTERM, up to 5 s in
// which output is still read, then SIGKILL); the gateway may detach it,
// which re-arms the cap with a new budget.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "operations/operation.hpp"
#include "process/capture.hpp"

namespace zorv::ops {

inline constexpr std::string_view kProcBashName = "proc.bash";
inline constexpr std::chrono::seconds kCancelGrace{5};

std::unique_ptr<Operation> make_proc_bash_v1();
std::unique_ptr<Operation> make_proc_bash_v2();

// How a command ended, before its record is attached.
struct BashEnd {
  enum class Kind { Exited, TimedOut, Cancelled };
  Kind kind = Kind::Exited;
  int32_t exit_code = 0;   // Exited: the code, -1 when a signal ended it
  double after_secs = 0;   // TimedOut: the cap that fired
};

// Runs the command to its end, feeding `capture` (and the context's sink).
// Fails with "spawn_failed" or "io_error" (a failed wait).
boost::asio::awaitable<Result<BashEnd, OperationError>> run_command(std::string command,
                                                                    std::optional<double> timeout_secs,
                                                                    OperationContext& ctx, OutputCapture& capture);

// A budget as a deadline from `now`, rounded to the nearest nanosecond;
// nothing when it lies beyond what the clock can hold (such a budget means
// no cap).
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point now,
                                                                    double secs);

}  // namespace zorv::ops
