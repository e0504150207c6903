/*
 * Keeps all registry state in one shared Inner behind a mutex, so every copy of
 * InvocationRegistry, including the one each guard holds, sees the same live map and finished
 * memory. register_invocation creates an invocation's cancel token and detach watch and hands back
 * a guard. The guard's destructor retires the id, moving it from live to the bounded finished set.
 * cancel and detach reach live ids only, and DetachSignal is the reading end of the watch.
 */
#include "operations/invocations.hpp"

namespace zorv::ops {

InvocationRegistry::InvocationRegistry() : inner_(std::make_shared<Inner>()) {}

std::optional<InvocationGuard> InvocationRegistry::register_invocation(const std::string& invocation_id) {
  std::lock_guard lock(inner_->mutex);
  // Refusing finished ids as well rejects a repeated execute until 1024 later retirements have
  // pushed that id out.
  if (inner_->live.count(invocation_id) || inner_->finished.count(invocation_id)) return std::nullopt;
  auto [sender, receiver] = rt::make_watch(DetachState{});
  auto controls = std::make_shared<Controls>(Controls{rt::CancellationToken(), std::move(sender)});
  inner_->live.emplace(invocation_id, controls);
  return InvocationGuard(invocation_id, *this, std::move(controls), std::move(receiver));
}

bool InvocationRegistry::cancel(std::string_view invocation_id) {
  std::lock_guard lock(inner_->mutex);
  // The map is keyed by std::string with the default hash, so find needs a std::string and not the
  // view.
  auto it = inner_->live.find(std::string(invocation_id));
  if (it == inner_->live.end()) return false;
  // Waiters of the token are resumed elsewhere, never under this lock.
  it->second->cancel.cancel();
  return true;
}

size_t InvocationRegistry::cancel_all() {
  std::lock_guard lock(inner_->mutex);
  for (auto& [id, controls] : inner_->live) controls->cancel.cancel();
  // Counts every live invocation, including ones already cancelled before.
  return inner_->live.size();
}

bool InvocationRegistry::detach(std::string_view invocation_id, std::optional<DetachTimeout> timeout) {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->live.find(std::string(invocation_id));
  if (it == inner_->live.end()) return false;
  // Overwrites the state, so a later detach replaces an earlier budget; a waiter reads whatever is
  // current when it wakes.
  it->second->detach.send_replace(DetachState{true, timeout});
  return true;
}

std::vector<std::string> InvocationRegistry::live_ids() const {
  std::lock_guard lock(inner_->mutex);
  std::vector<std::string> ids;
  ids.reserve(inner_->live.size());
  for (const auto& [id, _] : inner_->live) ids.push_back(id);
  return ids;
}

void InvocationRegistry::retire(const std::string& invocation_id) {
  std::shared_ptr<Controls> released;
  {
    std::lock_guard lock(inner_->mutex);
    if (auto it = inner_->live.find(invocation_id); it != inner_->live.end()) {
      released = std::move(it->second);
      inner_->live.erase(it);
    }
    // The id is remembered even when it was not live. The deque keeps retirement order, so once
    // more than kFinishedMemory ids are held the oldest is evicted; the 1025th retirement drops
    // the first.
    inner_->finished_order.push_back(invocation_id);
    inner_->finished.insert(invocation_id);
    if (inner_->finished_order.size() > kFinishedMemory) {
      inner_->finished.erase(inner_->finished_order.front());
      inner_->finished_order.pop_front();
    }
  }
  // `released` goes here, outside the lock: closing the detach channel wakes
  // its waiters.
}

InvocationGuard::InvocationGuard(std::string id, InvocationRegistry registry, std::shared_ptr<Controls> controls,
                                 rt::WatchReceiver<DetachState> receiver)
    : invocation_id_(std::move(id)),
      registry_(std::move(registry)),
      controls_(std::move(controls)),
      receiver_(std::move(receiver)) {}

InvocationGuard::InvocationGuard(InvocationGuard&& other) noexcept
    : invocation_id_(std::move(other.invocation_id_)),
      registry_(std::exchange(other.registry_, std::nullopt)),
      controls_(std::move(other.controls_)),
      receiver_(std::move(other.receiver_)) {}

InvocationGuard::~InvocationGuard() {
  if (registry_) registry_->retire(invocation_id_);
}

DetachSignal InvocationGuard::detach_signal(SessionFrames frames) const {
  return DetachSignal(std::move(frames), invocation_id_, receiver_);
}

DetachSignal::DetachSignal(SessionFrames frames, std::string invocation_id, rt::WatchReceiver<DetachState> receiver)
    : frames_(std::make_pair(std::move(frames), std::move(invocation_id))), receiver_(std::move(receiver)) {}

boost::asio::awaitable<std::optional<DetachTimeout>> DetachSignal::wait() {
  if (receiver_) {
    // The loop ends when changed() yields false, which happens once retire has dropped the sender
    // side.
    while (co_await receiver_->changed()) {
      DetachState state = receiver_->borrow();
      if (state.detached) co_return state.timeout;
    }
  }
  // No receiver, or the invocation is over: nothing can come any more.
  co_await rt::CancellationToken().cancelled();
  co_return std::nullopt;
}

}  // namespace zorv::ops
