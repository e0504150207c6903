#include "process/live_groups.hpp"

#include <signal.h>

#include <map>
#include <mutex>

#include "process/user_command.hpp"

namespace zorv::process {

namespace {

struct Registry {
  std::mutex mu;
  std::map<pid_t, bool> groups;  // pgid -> signalled already
  std::size_t signalled = 0;
};

// Never destroyed: commands may still be running on other threads when the
// process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

LiveGroup::LiveGroup(pid_t pgid) : pgid_(pgid) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.groups.emplace(pgid_, false);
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
  for (auto& [pgid, signalled] : r.groups) {
    signal_process_group(static_cast<uint32_t>(pgid), sig);
    if (!signalled) ++r.signalled;
    signalled = true;
  }
  return r.groups.size();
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
