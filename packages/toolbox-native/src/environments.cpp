#include "environments.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "napi_util.hpp"
#include "process/live_groups.hpp"

namespace zorv::native {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  uint64_t env;
  rt::CancellationToken cancel;
  bool given_up = false;  // a wait for it ran out: it is not waited for again
};

struct Registry {
  std::mutex mu;
  std::condition_variable ended;
  std::map<uint64_t, Pending> runs;  // by run id
  uint64_t last_run = 0;
  uint64_t last_env = 0;
};

// Never destroyed: runs end on the runtime's threads, also while the host
// exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Cancels the runs of `env` (of every environment when there is none) and
// waits until they have ended, at most kEndGrace. A run that is not done by
// then is one its cancellation cannot reach (a file call that never returns
// on a mount whose server is gone): it is left to itself.
void end_runs(std::optional<uint64_t> env) {
  auto& r = registry();
  const auto deadline = Clock::now() + kEndGrace;
  const auto ours = [&](const auto& entry) {
    return (!env || entry.second.env == *env) && !entry.second.given_up;
  };
  std::unique_lock lock(r.mu);
  for (auto& entry : r.runs) {
    if (ours(entry)) entry.second.cancel.cancel();
  }
  r.ended.wait_until(lock, deadline, [&] { return std::none_of(r.runs.begin(), r.runs.end(), ours); });
  for (auto& entry : r.runs) {
    if (ours(entry)) entry.second.given_up = true;
  }
}

// The environment's teardown: a worker that ends or is terminated, or the
// main thread's own end when the host runs out of work. It runs on the
// environment's thread while that thread can no longer call into
// JavaScript, and calls nothing of node's.
void end_environment(void* env) { end_runs(reinterpret_cast<uintptr_t>(env)); }

// process.exit(), an uncaught exception and the end of the main thread all
// end in exit(), while the main thread's environment is never torn down on
// the first two. Commands still running after the wait are killed, and
// runs still going start none: once the host is gone, nothing could end
// them.
void end_at_exit() {
  end_runs(std::nullopt);
  process::end_live_groups();
}

std::atomic<bool> exit_watched{false};

}  // namespace

PendingRun::~PendingRun() {
  if (id_ == 0) return;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.runs.erase(id_);
  }
  r.ended.notify_all();
}

bool watch_environment(napi_env env) {
  uint64_t id = 0;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    id = ++r.last_env;
  }
  // The id itself is the data: nothing to free, whatever order node tears
  // the environment's parts down in.
  void* key = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  if (napi_set_instance_data(env, key, nullptr, nullptr) != napi_ok ||
      napi_add_env_cleanup_hook(env, end_environment, key) != napi_ok) {
    throw_error(env, napi_generic_failure, "Failed to watch the environment's teardown");
    return false;
  }
  if (!exit_watched.exchange(true) && std::atexit(end_at_exit) != 0) {
    exit_watched.store(false);
    throw_error(env, napi_generic_failure, "Failed to watch the host's exit");
    return false;
  }
  return true;
}

std::optional<PendingRun> count_run(napi_env env, rt::CancellationToken cancel) {
  void* key = nullptr;
  if (napi_get_instance_data(env, &key) != napi_ok || key == nullptr) {
    throw_error(env, napi_generic_failure, "The environment's teardown is not watched");
    return std::nullopt;
  }
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const uint64_t id = ++r.last_run;
  r.runs.emplace(id, Pending{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)), std::move(cancel)});
  return PendingRun(id);
}

}  // namespace zorv::native
