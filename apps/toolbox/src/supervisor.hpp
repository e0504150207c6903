#pragma once
// The program's main loop: obeys the control channel's commands, reports
// its state as control events, and runs gateway sessions one after another,
// deciding after each whether to connect again at once, back off, park or
// exit.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "control.hpp"
#include "operations/invocations.hpp"
#include "operations/output.hpp"
#include "operations/registry.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_tracker.hpp"
#include "url/url.hpp"
#include "util/result.hpp"

namespace zorv::toolbox {

inline constexpr std::string_view kSupervisorTarget = "zorv_toolbox::supervisor";

// The payload of an accepted config.set.
struct GatewayConfig {
  Url gateway_url;
  std::string token;

  // The same URL text and the same token, byte for byte.
  bool same_as(const GatewayConfig& other) const {
    return gateway_url.href() == other.gateway_url.href() && token == other.token;
  }
};

// Everything that outlives one connection.
struct DurableState {
  std::shared_ptr<const ops::OperationRegistry> registry;
  rt::TaskTracker tracker;
  ops::InvocationRegistry invocations;
  ops::SessionFrames frames;
  std::optional<std::string> home;
  std::string toolbox_kind;
  bool create_workdir = false;
  std::optional<GatewayConfig> stored;
  ReconnectBackoff backoff;
  rt::CancellationToken root;
  // The token of the tasks no message can cancel (blob fetches, syncs the
  // gateway started), fired only when the drain stops waiting for them.
  rt::CancellationToken stop_tasks = rt::CancellationToken();
  // The environment as the program started; nothing in the program changes
  // it, so it is the environment of every later moment too.
  process::Environment env = process::Environment();

  // What the drain does when it stops waiting: every live invocation is
  // cancelled as operation.cancel cancels it, and so is every other task,
  // so that each ends its work and removes its temporary files.
  void cancel_in_flight() const;

  // The settings of one attempt, with a new token provider (empty cache)
  // over the configured token. Fails only when the URL has no HTTP
  // equivalent: "cannot derive HTTP base URL from gateway URL: {why}".
  Result<ConnectionConfig, std::string> connection_config(const GatewayConfig& config,
                                                          RegistrationNotifier notifier) const;
};

// Where control events go: standard output in the program.
using EventSink = std::function<void(const control::ControlEvent&)>;

// Runs until the program is to exit, then drains the tracked tasks and
// returns. Runs on a strand, with each session as a second coroutine on the
// same strand: the supervisor keeps taking commands while the session waits,
// and ends a session only through its reset token or the root token.
boost::asio::awaitable<void> run_supervised(DurableState& state, rt::Receiver<control::ControlCommand> commands,
                                            RegistrationNotifier notifier, RegistrationSignals signals,
                                            EventSink emit, SessionRunner session, Timing timing);

}  // namespace zorv::toolbox
