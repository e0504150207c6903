// The in-process invocation the add-on runs: what it hands the operation,
// where the frames go, and the terminal frame's text.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "invoke/invoke.hpp"
#include "operations/catalogue.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace zorv::ops::invoke {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Reports the context it was given and sends two output frames.
class ContextProbe final : public Operation {
 public:
  std::string_view name() const override { return "test.probe"; }
  uint32_t version() const override { return 7; }
  OperationSchema schema() const override { return {}; }
  bool needs_gateway_http() const override { return false; }
  // Sends one frame on "stdout" and one on "stderr", then returns what it saw. That is the input,
  // the resolved workdir, home (null when absent), and PROBE_VAR from the run's environment
  // ("unset" when missing). It also reports whether a gateway is present and whether the token is
  // cancelled.
  asio::awaitable<Outcome> execute(json input, OperationContext ctx) const override {
    ctx.output.send("stdout", "a", 1, 0, 0);
    ctx.output.send("stderr", "b", 1, 0, 1);
    co_return json{{"input", input},
                   {"workdir", ctx.workdir},
                   {"home", ctx.home ? json(*ctx.home) : json()},
                   {"probe_var", json(std::string(ctx.env.get("PROBE_VAR").value_or("unset")))},
                   {"gateway", ctx.gateway.has_value()},
                   {"cancelled", ctx.cancel.is_cancelled()}};
  }
};

// A registry holding only the probe, so requests name test.probe at version 7.
OperationRegistry probe_registry() {
  std::vector<std::unique_ptr<Operation>> ops;
  ops.push_back(std::make_unique<ContextProbe>());
  return OperationRegistry(std::move(ops));
}

// The terminal frame's text, plus every frame the operation sent, in order of receipt.
struct InvokeRun {
  std::string frame;
  std::vector<std::string> frames;
};

// Runs invoke to completion on the runtime, then drains the channel with try_recv. Draining starts
// only after block_on returns, so every frame must already sit in the channel, whose capacity is
// kInvocationFrameCapacity. Cancel and env default to a fresh token and an empty environment.
InvokeRun invoke_probe(rt::Runtime& runtime, const OperationRegistry& registry, std::string request,
                       rt::CancellationToken cancel = {}, process::Environment env = {}) {
  auto [tx, rx] = rt::make_channel<std::string>(kInvocationFrameCapacity);
  auto outcome =
      runtime.block_on(invoke(registry, std::move(request), std::move(tx), std::move(cancel), std::move(env)));
  InvokeRun run{terminal_frame(outcome), {}};
  while (auto f = rx.try_recv()) run.frames.push_back(std::move(*f));
  return run;
}

// The standalone registry must list exactly the catalogue rows that have a make function and do
// not need gateway HTTP, in catalogue order with their names and versions. It must be the same
// object on every call, and the three gateway transfer operations must be absent at version 1.
TEST(Invoke, StandaloneRegistryIsTheCatalogueWithoutGatewayTransfers) {
  std::vector<std::pair<std::string, uint32_t>> expected;
  for (const auto& row : catalogue()) {
    if (row.make && !row.needs_gateway_http) expected.emplace_back(row.name, row.version);
  }
  const OperationRegistry& registry = standalone_registry();
  std::vector<std::pair<std::string, uint32_t>> actual;
  for (size_t i = 0; i < registry.size(); ++i) actual.emplace_back(registry.at(i).name(), registry.at(i).version());
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(&standalone_registry(), &registry) << "built once and shared";
  for (auto name : {"fs.fetch", "fs.store", "transfer.sync"}) EXPECT_EQ(registry.find(name, 1), nullptr) << name;
}

// The token is cancelled before the call, yet the operation still runs and reports it. Workdir "~"
// resolves to /tmp, and input is null since the request gives none. The result's keys come out
// sorted, and both frames carry invocation_id "local" with outputs in send order.
TEST(Invoke, TheOperationGetsTheRunsContextAndItsFramesGoToTheChannel) {
  rt::Runtime runtime{2};
  auto registry = probe_registry();
  rt::CancellationToken cancel;
  cancel.cancel();
  // The run's own environment, not the process's, gives HOME and the rest.
  auto run = invoke_probe(runtime, registry, R"({"operation":"test.probe","version":7,"workdir":"~"})", cancel,
                          process::Environment({"HOME=/tmp", "PROBE_VAR=seen"}));

  // Nothing refuses a cancelled token before the operation: that is its
  // own decision.
  EXPECT_EQ(run.frame,
            R"({"type":"operation.result","result":{"cancelled":true,"gateway":false,"home":"/tmp","input":null,)"
            R"("probe_var":"seen","workdir":"/tmp"}})");
  ASSERT_EQ(run.frames.size(), 2u);
  for (const auto& f : run.frames) {
    EXPECT_EQ(json::parse(f).at("invocation_id"), "local") << f;
  }
  EXPECT_EQ(json::parse(run.frames[0]).at("output"), "a");
  EXPECT_EQ(json::parse(run.frames[1]).at("output"), "b");
}

// Each request fails before the probe runs, so the terminal frame is the error and the channel
// stays empty. In the last case, column 38 is the closing brace, the 38th byte, where the missing
// workdir is noticed.
TEST(Invoke, FailuresBeforeTheOperationSendNoFrames) {
  rt::Runtime runtime{2};
  auto registry = probe_registry();
  struct Case {
    const char* request;
    const char* frame;
  };
  const Case cases[] = {
      {R"({"operation":"test.probe","version":7,"workdir":"/nonexistent-zorv"})",
       R"({"type":"operation.result","error":{"code":"workdir_unavailable","message":"Device workdir `/nonexistent-zorv` is unavailable on this machine: does not exist"}})"},
      {R"({"operation":"test.probe","version":8,"workdir":"/"})",
       R"({"type":"operation.result","error":{"code":"unknown_operation","message":"operation test.probe v8 is not implemented by this toolbox"}})"},
      {R"({"operation":"test.probe","version":7})",
       R"({"type":"operation.result","error":{"code":"invalid_input","message":"invalid invoke request: missing field `workdir` at line 1 column 38"}})"},
  };
  for (const auto& c : cases) {
    auto run = invoke_probe(runtime, registry, c.request);
    EXPECT_EQ(run.frame, c.frame) << c.request;
    EXPECT_TRUE(run.frames.empty()) << c.request;
  }
}

// Throws from inside its execution, as an operation does when a
// descriptor, a thread or memory runs short where it does not expect it.
class Throwing final : public Operation {
 public:
  std::string_view name() const override { return "test.throw"; }
  uint32_t version() const override { return 1; }
  OperationSchema schema() const override { return {}; }
  bool needs_gateway_http() const override { return false; }
  asio::awaitable<Outcome> execute(json, OperationContext) const override {
    // The co_return makes execute a coroutine, so the throw happens once the awaitable runs, not
    // when execute is called.
    throw std::runtime_error("no descriptor left");
    co_return json();
  }
};

// The thrown message must appear inside an internal_error answer, with only its start and end
// fixed. The capture must hold exactly one ERROR line naming invocation local, the operation with
// its version and the same message. Lines are read under the capture's mutex.
TEST(Invoke, AnOperationThatThrowsIsAnsweredAsAnInternalErrorAndLogged) {
  rt::Runtime runtime{2};
  std::vector<std::unique_ptr<Operation>> ops;
  ops.push_back(std::make_unique<Throwing>());
  const OperationRegistry registry(std::move(ops));
  testing::LogCapture logs;
  auto run = invoke_probe(runtime, registry, R"({"operation":"test.throw","version":1,"workdir":"/"})");
  const auto error = json::parse(run.frame).at("error");
  EXPECT_EQ(error.at("code"), "internal_error");
  const std::string message = error.at("message");
  EXPECT_TRUE(message.starts_with("test.throw panicked: task ")) << message;
  EXPECT_TRUE(message.ends_with(R"( panicked with message "no descriptor left")")) << message;
  std::lock_guard lock(logs.mutex);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0], "ERROR zorv_toolbox_ops::operations Operation ended by an exception invocation_id=local "
                           "operation=test.throw v1 error=" + message);
}

TEST(Invoke, TerminalFrameText) {
  EXPECT_EQ(terminal_frame(Outcome(json{{"z", 1}, {"a", json{{"y", "\x01\"é"}, {"b", nullptr}}}})),
            "{\"type\":\"operation.result\",\"result\":{\"a\":{\"b\":null,\"y\":\"\\u0001\\\"é\"},\"z\":1}}");
  EXPECT_EQ(terminal_frame(Outcome(Err(OperationError{ErrorCode::Cancelled, "x \"y\"\n"}))),
            R"({"type":"operation.result","error":{"code":"cancelled","message":"x \"y\"\n"}})");
}

// Text that is not UTF-8 still settles the run: each invalid sequence shows
// as U+FFFD, in a result and in an error (even one whose message was set
// after it was made).
TEST(Invoke, TerminalFrameShowsInvalidUtf8Lossily) {
  // The invalid byte in the key and the one in the value each become the same three-byte
  // replacement.
  EXPECT_EQ(terminal_frame(Outcome(json{{"p\xFE", "a\xFF"}})),
            "{\"type\":\"operation.result\",\"result\":{\"p\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\"}}");
  OperationError error{ErrorCode::IoError, "ok"};
  error.message = "Failed to read /d/\xC3: gone";
  EXPECT_EQ(terminal_frame(Outcome(Err(error))),
            "{\"type\":\"operation.result\",\"error\":{\"code\":\"io_error\",\"message\":\"Failed to read "
            "/d/\xEF\xBF\xBD: gone\"}}");
}

}  // namespace
}  // namespace zorv::ops::invoke
