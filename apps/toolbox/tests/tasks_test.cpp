// The tasks a session hands work to: whatever throws inside one, the
// gateway still gets its answer and the log says what happened.
#include "tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "durable_state.hpp"
#include "log_capture.hpp"
#include "runtime/runtime.hpp"
#include "supervisor.hpp"
#include "test_http_server.hpp"

namespace zorv::toolbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::LogCapture;

// Throws from inside its execution, as an operation does when a descriptor,
// a thread or memory runs short where it does not expect it.
class Throwing final : public ops::Operation {
 public:
  std::string_view name() const override { return "test.throw"; }
  uint32_t version() const override { return 1; }
  ops::OperationSchema schema() const override { return {}; }
  bool needs_gateway_http() const override { return false; }
  asio::awaitable<ops::Outcome> execute(json, ops::OperationContext) const override {
    throw std::runtime_error("no descriptor left");
    co_return json();
  }
};

// Polls `done` for a while: the task runs on the runtime's threads.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(OperationTask, AnOperationThatThrowsIsAnsweredOnceAsAnInternalErrorAndLogged) {
  httptest::TestHttpServer gateway;
  rt::Runtime runtime{2};
  LogCapture logs;
  std::vector<std::unique_ptr<ops::Operation>> catalogue;
  catalogue.push_back(std::make_unique<Throwing>());
  DurableState state = test_support::durable_state(std::move(catalogue));
  auto [notifier, signals] = make_registration_channel();
  auto url = Url::parse("ws://127.0.0.1:" + std::to_string(gateway.port()) + "/ws");
  auto config = state.connection_config(GatewayConfig{std::move(*url), "tok"}, notifier);
  ASSERT_TRUE(config.ok());
  protocol::OperationExecute request;
  request.invocation_id = "inv-9";
  request.operation = "test.throw";
  request.version = 1;
  request.context.workdir = "/";
  spawn_operation(*config, request, runtime.executor());

  ASSERT_TRUE(eventually([&] { return !gateway.requests().empty() && state.tracker.len() == 0; }));
  const auto posts = gateway.requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/api/toolbox/operations/inv-9/result");
  const auto error = json::parse(posts[0].body).at("error");
  EXPECT_EQ(error.at("code"), "internal_error");
  const std::string message = error.at("message");
  EXPECT_THAT(message, ::testing::MatchesRegex(R"(test\.throw panicked: task [0-9]+ panicked with message "no descriptor left")"));
  EXPECT_THAT(logs.lines(), ::testing::Contains("ERROR Operation ended by an exception invocation_id=inv-9 "
                                                "operation=test.throw v1 error=" + message));
  // Answered: the id is retired, not left live for ever.
  EXPECT_TRUE(state.invocations.live_ids().empty());
}

TEST(TaskTracker, WhatEscapesATaskIsLoggedAtErrorLevel) {
  rt::Runtime runtime{2};
  LogCapture logs;
  rt::TaskTracker tracker;
  log_escaped_failures(tracker);
  tracker.spawn(runtime.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("a fault of ours");
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return tracker.len() == 0; }));
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("ERROR Task ended by an exception: a fault of ours"));
}

}  // namespace
}  // namespace zorv::toolbox
