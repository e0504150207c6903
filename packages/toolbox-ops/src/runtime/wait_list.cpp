#include "runtime/wait_list.hpp"

#include <vector>

namespace zorv::rt::detail {
namespace {

// Closes its context's gate when the context destroys its services: after
// every service's shutdown, so the handlers the context still held were
// destroyed through an open gate, and before the context's memory goes.
class GateService final : public asio::execution_context::service {
 public:
  // Keyed by its type: a static id would be destroyed at exit, which the
  // add-on's host must not see (its threads may still look services up).
  using key_type = GateService;

  explicit GateService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), gate_(std::make_shared<ContextGate>()) {}
  ~GateService() override { gate_->close(); }

  const std::shared_ptr<ContextGate>& gate() const { return gate_; }

 private:
  void shutdown() override {}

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
