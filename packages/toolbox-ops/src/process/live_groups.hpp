#pragma once
// The process groups of the commands still running, so that the program
// can end them on its way out: its exit abandons the tasks that own them,
// and nothing else would ever signal or reap them.
#include <sys/types.h>

#include <cstddef>
#include <utility>

#include "process/command.hpp"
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
  friend Result<std::pair<Child, LiveGroup>, SpawnError> spawn_live(const Command& cmd);
  // Of a group spawn_live has put in the registry.
  explicit LiveGroup(pid_t pgid) : pgid_(pgid) {}

  pid_t pgid_;
};

// Starts `cmd` (a group of its own) and keeps its group in the registry
// while the Child runs. The end of the process (end_live_groups) reaches
// a command whose start is under way as well as one that runs, and after
// it nothing starts: the error's message is "the process is exiting".
Result<std::pair<Child, LiveGroup>, SpawnError> spawn_live(const Command& cmd);

// Sends `sig` to every group in the registry; returns how many there are.
std::size_t signal_live_groups(int sig);

// The end of the process (the program's exit, the host's): SIGKILL to every
// group in the registry, once the starts under way have their groups there
// (waited for a second at most: a start that takes longer has no child yet),
// and no command starts from then on.
void end_live_groups();

// How many groups are in the registry.
std::size_t live_groups();

// How many distinct groups signal_live_groups has reached so far.
std::size_t groups_signalled();

}  // namespace zorv::process
