#include "runtime/wait_list.hpp"

#include <vector>

namespace zorv::rt::detail {
namespace {

// Closes its context's gate as the context shuts down. Services shut down
// newest first and this one is always newer than the scheduler, made with
// the context: the gate is closed to other threads before the scheduler
// destroys the handlers it holds, and to every thread once this service is
// destroyed, after every shutdown and before the scheduler's memory goes.
class GateService final : public asio::execution_context::service {
 public:
  // Keyed by its type: a static id would be destroyed at exit, which the
  // add-on's host must not see (its threads may still look services up).
  using key_type = GateService;

  explicit GateService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate_(std::make_shared<ContextGate>()) {}
  ~GateService() override { gate_->end(); }

  const std::shared_ptr<ContextGate>& gate() const { return gate_; }

 private:
  void shutdown() override { gate_->close(); }

  std::shared_ptr<ContextGate> gate_;
};

}  // namespace

std::shared_ptr<ContextGate> gate_of(asio::execution_context& ctx) {
  return asio::use_service<GateService>(ctx).gate();
}

void keep_forever(std::shared_ptr<void> p) {
  static std::mutex* mu = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lk(*mu);
  kept->push_back(std::move(p));
}

}  // namespace zorv::rt::detail
