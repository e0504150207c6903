#include "invoke/invoke.hpp"

#include "json/writer.hpp"
#include "operations/operation.hpp"
#include "text/text.hpp"
#include "wire/wire.hpp"

namespace zorv::ops::invoke {

inline const wire::Record<InvokeRequest>& describe(wire::tag_t<InvokeRequest>) {
  static const auto& d = *new auto(wire::Record<InvokeRequest>("InvokeRequest")
                            .field(&InvokeRequest::operation, "operation", wire::required)
                            .field(&InvokeRequest::version, "version", wire::required)
                            .field(&InvokeRequest::workdir, "workdir", wire::required)
                            .field(&InvokeRequest::input, "input", wire::defaulted(nlohmann::json())));
  return d;
}

const OperationRegistry& standalone_registry() {
  static const OperationRegistry* registry = new OperationRegistry(OperationRegistry::standard().without_gateway_http());
  return *registry;
}

std::optional<std::string> home_of(const process::Environment& env) {
  const auto h = env.get("HOME");
  if (!h || !text::is_valid_utf8(*h)) return std::nullopt;
  return std::string(*h);
}

boost::asio::awaitable<Outcome> invoke(const OperationRegistry& registry, std::string request_text,
                                       FrameSender frames, rt::CancellationToken cancel, process::Environment env) {
  // The input is built once, straight from its text, as the program builds
  // an operation's input from the gateway's message.
  auto request = wire::decode_text<InvokeRequest>(request_text, wire::Flavour::Text, wire::Build::AsRead);
  if (!request) {
    co_return Err(OperationError{ErrorCode::InvalidInput, "invalid invoke request: " + request.error().text()});
  }
  auto home = home_of(env);
  // Checked as the program checks it: a check that could not run (no thread
  // to be had) fails as the operation's own internal error, which blames
  // no directory.
  // Named: see the g++ 12 note in operations/operation.hpp.
  auto checking = check_workdir_on_pool(PendingWorkdir{request->workdir, home, false, {}}, request->operation);
  auto workdir = co_await std::move(checking);
  if (!workdir) co_return Err(std::move(workdir).error());
  const Operation* op = registry.find(request->operation, request->version);
  if (!op) co_return Err(unknown_operation(request->operation, request->version));
  OperationContext ctx{std::move(*workdir),
                       std::move(home),
                       std::nullopt,
                       OutputSink(std::move(frames), std::string(kLocalInvocationId)),
                       DetachSignal(),
                       std::move(cancel),
                       rt::CancellationToken(),
                       std::move(env)};
  // Whatever a cancelled token means is the operation's own decision.
  std::optional<Outcome> outcome;
  try {
    auto pending = op->execute(std::move(request->input), std::move(ctx));
    outcome.emplace(co_await std::move(pending));
  } catch (...) {
    // Answered like any failure of the operation, as the program answers it.
    outcome.emplace(Err(invocation_threw(request->operation, request->version, kLocalInvocationId)));
  }
  co_return std::move(*outcome);
}

std::string terminal_frame(const Outcome& outcome) {
  std::string frame = R"({"type":"operation.result",)";
  if (outcome) {
    frame += R"("result":)";
    frame += json::write_lossy(*outcome);
    frame += '}';
    return frame;
  }
  const OperationError& error = outcome.error();
  json::OrderedWriter w;
  w.begin_object()
      .key("code")
      .value(wire_name(error.code))
      .key("message")
      .value(text::lossy_utf8(error.message))
      .end_object();
  frame += R"("error":)";
  frame += w.text();
  frame += '}';
  return frame;
}

}  // namespace zorv::ops::invoke
