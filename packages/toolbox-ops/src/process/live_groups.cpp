#include "process/live_groups.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "process/user_command.hpp"
#include "process/wakeup.hpp"
#include "runtime/blocking.hpp"

namespace zorv::process {

namespace asio = boost::asio;

namespace {

struct Registry {
  std::mutex mu;
  std::map<pid_t, bool> groups;  // pgid -> signalled already
  std::size_t signalled = 0;
  // Starts under way: their child may exist before its group is here.
  std::set<StartGate*> starting;
  // The process is ending: nothing starts, and a start that was under way
  // kills what it started.
  bool ended = false;
#ifndef __linux__
  // Where a start's child is not known before it executes, the end waits
  // a while for the starts under way to say what they made.
  std::condition_variable started;
#endif
};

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

Result<std::pair<Child, LiveGroup>, SpawnError> spawn_live(const Command& cmd, StartGate* gate) {
  auto& r = registry();
  StartGate own;
  StartGate& g = gate ? *gate : own;
  {
    std::lock_guard lk(r.mu);
    if (r.ended) return Err(SpawnError{0, "the process is exiting"});
    r.starting.insert(&g);
  }
  // Not under the lock: the start may wait on the file system.
  auto spawned = cmd.spawn(&g);
  std::lock_guard lk(r.mu);
  r.starting.erase(&g);
#ifndef __linux__
  r.started.notify_all();
#endif
  if (!spawned) {
    if (r.ended) return Err(SpawnError{0, "the process is exiting"});
    return Err(std::move(spawned).error());
  }
  const pid_t pgid = spawned->pid();
  r.groups.emplace(pgid, r.ended);
  if (r.ended) {
    // The end went by while this started: it goes as the others went.
    signal_process_group(static_cast<uint32_t>(pgid), SIGKILL);
    ++r.signalled;
  }
  // From here the registry reaches the group, and the Child's owner reaps.
  g.release();
  return std::pair<Child, LiveGroup>(std::move(spawned).value(), LiveGroup(pgid));
}

asio::awaitable<std::optional<Result<std::pair<Child, LiveGroup>, SpawnError>>> start_live(
    Command cmd, const rt::CancellationToken& cancel, std::optional<std::chrono::steady_clock::time_point> give_up_at) {
  using Started = Result<std::pair<Child, LiveGroup>, SpawnError>;
  if (cancel.is_cancelled()) co_return std::nullopt;
  auto gate = std::make_shared<StartGate>();
  // Boxed: the pool hands its outcome over by assignment, which a Child
  // does not take.
  std::optional<rt::JoinOutcome<std::unique_ptr<Started>>> joined;
  std::vector<Wakeup> race;
  race.push_back([&]() -> asio::awaitable<void> {
    // Dropped unawaited (a cancel came first), the outcome goes with the
    // job: its Child is killed and reaped, its group released. Queued, not
    // run here, when every thread the pool may have is busy (held by
    // stalled starts, say): a start that stalls on this thread would hold
    // every other invocation, and a queued one is cancelled, and stopped
    // by its gate, like any other. Only a pool with no thread at all
    // leaves it to this one.
    auto start = rt::spawn_blocking_at_once_or_queued(
        [gate, cmd = std::move(cmd)] { return std::make_unique<Started>(spawn_live(cmd, gate.get())); });
    joined.emplace(co_await std::move(start));
  });
  race.push_back([&cancel] { return cancel.cancelled(); });
  if (give_up_at) race.push_back([at = *give_up_at] { return sleep_until(at); });
  auto raced = first_of(std::move(race));
  co_await std::move(raced);
  if (!joined) {
    gate->close();
    co_return std::nullopt;
  }
  if (joined->is_panic()) co_return Started(Err(SpawnError{0, joined->panic().describe()}));
  co_return std::move(*joined->value());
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
  for (StartGate* g : r.starting) g->close();
#ifndef __linux__
  // A start that finishes after this wait kills its own child.
  r.started.wait_for(lk, std::chrono::seconds(1), [&] { return r.starting.empty(); });
#endif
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
