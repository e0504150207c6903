#include "process/live_groups.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "process/user_command.hpp"

namespace zorv::process {

namespace {

struct Registry {
  std::mutex mu;
  std::map<pid_t, bool> groups;  // pgid -> signalled already
  std::size_t signalled = 0;
  // Starts under way: their child may exist before its group is here.
  std::size_t starting = 0;
  std::condition_variable started;
  // The process is ending: nothing starts, and a start that was under way
  // kills what it started.
  bool ended = false;
};

// A start waited for by the end of the process before it goes on without
// it: a spawn takes a millisecond or so, and one that takes longer is still
// looking for its program (a PATH entry on a mount that hangs).
constexpr std::chrono::seconds kStartWait{1};

// `sig` to the registry's groups. Under the registry's lock.
void signal_all(Registry& r, int sig) {
  for (auto& [pgid, signalled] : r.groups) {
    signal_process_group(static_cast<uint32_t>(pgid), sig);
    if (!signalled) ++r.signalled;
    signalled = true;
  }
}

// Never destroyed: commands may still be running on other threads when the
// process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Result<std::pair<Child, LiveGroup>, SpawnError> spawn_live(const Command& cmd) {
  auto& r = registry();
  {
    std::lock_guard lk(r.mu);
    if (r.ended) return Err(SpawnError{0, "the process is exiting"});
    ++r.starting;
  }
  // Not under the lock: finding the program may wait on the file system.
  auto spawned = cmd.spawn();
  std::lock_guard lk(r.mu);
  --r.starting;
  r.started.notify_all();
  if (!spawned) return Err(std::move(spawned).error());
  const pid_t pgid = spawned->pid();
  r.groups.emplace(pgid, r.ended);
  if (r.ended) {
    // The end went by while this started: it goes as the others went.
    signal_process_group(static_cast<uint32_t>(pgid), SIGKILL);
    ++r.signalled;
  }
  return std::pair<Child, LiveGroup>(std::move(spawned).value(), LiveGroup(pgid));
}

LiveGroup::~LiveGroup() {
  if (pgid_ < 0) return;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  const auto it = r.groups.find(pgid_);
  if (it == r.groups.end()) return;
  // A group told to stop by the program's exit goes whole with its leader,
  // as a cancelled command's does: a member deaf to SIGTERM and off the
  // pipes would otherwise leave the registry with it and outlive the program.
  if (it->second) signal_process_group(static_cast<uint32_t>(pgid_), SIGKILL);
  r.groups.erase(it);
}

std::size_t signal_live_groups(int sig) {
  auto& r = registry();
  // A group is released just after its leader is reaped, on the thread
  // that reaped it; only in that instant could its id already be another's.
  std::lock_guard lk(r.mu);
  signal_all(r, sig);
  return r.groups.size();
}

void end_live_groups() {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.ended = true;
  // A start that finishes after this wait kills its own child.
  r.started.wait_for(lk, kStartWait, [&] { return r.starting == 0; });
  signal_all(r, SIGKILL);
}

std::size_t live_groups() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.groups.size();
}

std::size_t groups_signalled() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.signalled;
}

}  // namespace zorv::process
