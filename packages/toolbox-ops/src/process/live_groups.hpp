#pragma once
// The process groups of the commands still running, so that the program
// can end them on its way out: its exit abandons the tasks that own them,
// and nothing else would ever signal or reap them.
#include <sys/types.h>

#include <cstddef>

namespace zorv::process {

// Keeps one group in the registry while its command runs. Released right
// after the command's leader has been reaped: until then its id cannot be
// another group's. A group signalled through the registry gets SIGKILL as
// it is released. A moved-from one holds nothing.
class LiveGroup {
 public:
  explicit LiveGroup(pid_t pgid);
  LiveGroup(LiveGroup&& o) noexcept : pgid_(o.pgid_) { o.pgid_ = -1; }
  LiveGroup& operator=(LiveGroup&&) = delete;
  LiveGroup(const LiveGroup&) = delete;
  LiveGroup& operator=(const LiveGroup&) = delete;
  ~LiveGroup();

 private:
  pid_t pgid_;
};

// Sends `sig` to every group in the registry; returns how many there are.
std::size_t signal_live_groups(int sig);

// How many groups are in the registry.
std::size_t live_groups();

// How many distinct groups signal_live_groups has reached so far.
std::size_t groups_signalled();

}  // namespace zorv::process
