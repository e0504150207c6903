#pragma once
// The live invocations by id: their cancellation tokens and detach
// channels, plus the ids of the 1024 most recently finished ones, so that a
// repeated operation.execute never runs an operation twice.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "operations/output.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/watch.hpp"

namespace zorv::ops {

// A time budget given by operation.detach.
struct DetachTimeout {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1e9
  bool operator==(const DetachTimeout&) const = default;
};

struct DetachState {
  bool detached = false;
  std::optional<DetachTimeout> timeout;  // none: no budget was given
};

struct Controls {
  rt::CancellationToken cancel;
  rt::WatchSender<DetachState> detach;
};

class InvocationGuard;

class InvocationRegistry {
 public:
  static constexpr size_t kFinishedMemory = 1024;

  InvocationRegistry();

  // None when the id is live or among the remembered finished ids.
  std::optional<InvocationGuard> register_invocation(const std::string& invocation_id);
  bool cancel(std::string_view invocation_id);
  // Cancels every live invocation, as operation.cancel would each; returns
  // how many there were.
  size_t cancel_all();
  bool detach(std::string_view invocation_id, std::optional<DetachTimeout> timeout);
  std::vector<std::string> live_ids() const;

 private:
  friend class InvocationGuard;
  struct Inner {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Controls>> live;
    std::deque<std::string> finished_order;
    std::unordered_set<std::string> finished;
  };
  void retire(const std::string& invocation_id);

  std::shared_ptr<Inner> inner_;
};

// What an operation holds to learn that the gateway detached it.
class DetachSignal {
 public:
  // A signal that never fires (the add-on's).
  DetachSignal() = default;
  DetachSignal(SessionFrames frames, std::string invocation_id, rt::WatchReceiver<DetachState> receiver);

  // Completes after a detach, with its budget; never completes without a
  // receiver, or once the invocation ended without a new detach (waits stay
  // cancellable, e.g. when raced against other events).
  boost::asio::awaitable<std::optional<DetachTimeout>> wait();

  // Where and under which id operation.detached is announced.
  const std::optional<std::pair<SessionFrames, std::string>>& frames() const { return frames_; }

 private:
  std::optional<std::pair<SessionFrames, std::string>> frames_;
  std::optional<rt::WatchReceiver<DetachState>> receiver_;
};

// Owns an invocation's place in the registry: dropping it retires the id.
class InvocationGuard {
 public:
  InvocationGuard(InvocationGuard&& other) noexcept;
  InvocationGuard& operator=(InvocationGuard&&) = delete;
  InvocationGuard(const InvocationGuard&) = delete;
  ~InvocationGuard();

  const std::string& invocation_id() const { return invocation_id_; }
  const rt::CancellationToken& cancel_token() const { return controls_->cancel; }
  DetachSignal detach_signal(SessionFrames frames) const;

 private:
  friend class InvocationRegistry;
  InvocationGuard(std::string id, InvocationRegistry registry, std::shared_ptr<Controls> controls,
                  rt::WatchReceiver<DetachState> receiver);

  std::string invocation_id_;
  std::optional<InvocationRegistry> registry_;  // empty once moved from
  std::shared_ptr<Controls> controls_;
  rt::WatchReceiver<DetachState> receiver_;
};

}  // namespace zorv::ops
