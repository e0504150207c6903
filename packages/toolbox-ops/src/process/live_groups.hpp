#pragma once
// The process groups of the commands still running, so that the program
// can end them on its way out: its exit abandons the tasks that own them,
// and nothing else would ever signal or reap them.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "process/command.hpp"
#include "runtime/cancellation.hpp"
#include "util/result.hpp"

namespace zorv::process {

// Keeps one group in the registry while its command runs. Released right
// after the command's leader has been reaped: until then its id cannot be
// another group's. A group signalled through the registry gets SIGKILL as
// it is released. A moved-from one holds nothing.
class LiveGroup {
 public:
  LiveGroup(LiveGroup&& o) noexcept : pgid_(o.pgid_) { o.pgid_ = -1; }
  LiveGroup& operator=(LiveGroup&&) = delete;
  LiveGroup(const LiveGroup&) = delete;
  LiveGroup& operator=(const LiveGroup&) = delete;
  ~LiveGroup();

 private:
  friend Result<std::pair<Child, LiveGroup>, SpawnError> spawn_live(const Command& cmd, StartGate* gate);
  // Of a group spawn_live has put in the registry.
  explicit LiveGroup(pid_t pgid) : pgid_(pgid) {}

  pid_t pgid_;
};

// Starts `cmd` (a group of its own) and keeps its group in the registry
// while the Child runs. The end of the process (end_live_groups) reaches
// a command whose start is under way as well as one that runs, and after
// it nothing starts: the error's message is "the process is exiting".
// Blocks as Command::spawn does; `gate`, when given, ends the start from
// another thread.
Result<std::pair<Child, LiveGroup>, SpawnError> spawn_live(const Command& cmd, StartGate* gate = nullptr);

// spawn_live on a thread of the blocking pool, so that a start stalled by
// a file system (a PATH entry, the working directory, the program's own
// file) holds that thread alone. Nothing when `cancel` fired, or
// `give_up_at` came, first: the caller answers at once, and what the start
// makes later is killed before it executes. To be awaited on a strand.
boost::asio::awaitable<std::optional<Result<std::pair<Child, LiveGroup>, SpawnError>>> start_live(
    Command cmd, const rt::CancellationToken& cancel,
    std::optional<std::chrono::steady_clock::time_point> give_up_at = std::nullopt);

// Sends `sig` to every group in the registry; returns how many there are.
std::size_t signal_live_groups(int sig);

// The end of the process (the program's exit, the host's): SIGKILL to every
// group in the registry and to what each start under way has made (none of
// which executes from then on), and no command starts. Waits for nothing.
void end_live_groups();

// How many groups are in the registry.
std::size_t live_groups();

// How many distinct groups signal_live_groups has reached so far.
std::size_t groups_signalled();

}  // namespace zorv::process
