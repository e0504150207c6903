#pragma once
// The runs of each host environment (the main thread's, or a worker's), so
// that what they started ends with the environment: at its teardown, and at
// the host's exit, its runs are cancelled as Invocation.cancel() cancels
// them, and the teardown waits until they have ended.
#include <chrono>
#include <cstdint>
#include <optional>

#include <node_api.h>

#include "process/proc_bash.hpp"
#include "runtime/cancellation.hpp"

namespace zorv::native {

// How long a teardown, or the host's exit, waits for its runs: the grace a
// cancelled command has between SIGTERM and SIGKILL, and a second for its
// reaping on a busy machine. Commands that honour SIGTERM end in
// milliseconds; only one deaf to it holds the teardown this long.
inline constexpr std::chrono::milliseconds kEndGrace = ops::kCancelGrace + std::chrono::seconds(1);

// One run counted among its environment's until it is dropped.
class PendingRun {
 public:
  PendingRun(PendingRun&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  PendingRun& operator=(PendingRun&&) = delete;
  PendingRun(const PendingRun&) = delete;
  ~PendingRun();

 private:
  friend std::optional<PendingRun> count_run(napi_env env, rt::CancellationToken cancel);
  explicit PendingRun(uint64_t id) : id_(id) {}
  uint64_t id_;
};

// Ends `env`'s runs with it. Called once per environment, as the module is
// registered in it. False with an error thrown.
bool watch_environment(napi_env env);

// Counts a run of `env` that `cancel` stops. Nothing, with an error thrown,
// for an environment that is not watched.
std::optional<PendingRun> count_run(napi_env env, rt::CancellationToken cancel);

}  // namespace zorv::native
