#pragma once
// The durable state a test of the supervisor, the session or the tasks
// starts from: the program's, with the given catalogue (none by default).
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "supervisor.hpp"

namespace zorv::toolbox::test_support {

inline DurableState durable_state(std::vector<std::unique_ptr<ops::Operation>> catalogue = {},
                                  const Timing& timing = Timing{}) {
  return DurableState{std::make_shared<const ops::OperationRegistry>(std::move(catalogue)),
                      rt::TaskTracker(),
                      ops::InvocationRegistry(),
                      ops::SessionFrames(),
                      std::nullopt,
                      "user",
                      false,
                      std::nullopt,
                      ReconnectBackoff(timing),
                      rt::CancellationToken()};
}

}  // namespace zorv::toolbox::test_support
