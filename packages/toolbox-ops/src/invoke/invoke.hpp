#pragma once
// Running one operation in the host's own process (the add-on): the request
// arrives as JSON text, frames go into a channel the caller drains, and the
// outcome comes back as the terminal `operation.result` frame. There is no
// acknowledgement, no operation.started, no delivery over HTTP and no
// detaching here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "operations/registry.hpp"
#include "process/environment.hpp"
#include "runtime/cancellation.hpp"
#include "util/result.hpp"

namespace zorv::ops::invoke {

// The invocation id of every run here: in its frames and its log records.
inline constexpr std::string_view kLocalInvocationId = "local";

// Frames one run may have waiting before new ones are dropped.
inline constexpr std::size_t kInvocationFrameCapacity = 256;

struct InvokeRequest {
  std::string operation;
  uint32_t version = 0;
  std::string workdir;
  nlohmann::json input;  // null when absent
};

// The standard catalogue without the operations that need the gateway's
// HTTP transport. Built on first use and never destroyed, so that threads
// still running at process exit never see it go.
const OperationRegistry& standalone_registry();

// HOME of `env`: absent when unset or not valid UTF-8.
std::optional<std::string> home_of(const process::Environment& env);

// Decodes the request, checks the workdir (never creating it), looks the
// operation up and runs it. Never fails: every failure is an error outcome.
// Frames the operation produces go through `frames`; the caller's own handle
// on that channel is its business. `env` is the environment of the moment
// the run was asked for: the operation reads nothing else of it.
boost::asio::awaitable<Outcome> invoke(const OperationRegistry& registry, std::string request_text,
                                       FrameSender frames, rt::CancellationToken cancel, process::Environment env);

// {"type":"operation.result","result":…} or
// {"type":"operation.result","error":{"code":…,"message":…}}, compact, the
// result's own objects in ascending key order. Cannot fail: a text that is
// not valid UTF-8 shows U+FFFD for each invalid sequence.
std::string terminal_frame(const Outcome& outcome);

}  // namespace zorv::ops::invoke
