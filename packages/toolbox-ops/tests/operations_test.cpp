// The catalogue, the runners around operation bodies and the machinery
// every invocation goes through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "operations/catalogue.hpp"
#include "operations/invocations.hpp"
#include "operations/output.hpp"
#include "operations/registry.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/strand.hpp"
#include "test_support.hpp"
#include "outcome_text.hpp"

namespace zorv::ops {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
namespace w = wire;

// ---------------------------------------------------------------- a test operation

struct EchoInput {
  // Wire name "path", the only required member.
  std::string path;
  uint64_t bytes = 0;
  bool fail = false;
  // Wire name "throw"; drives echo_body into throwing.
  std::string throw_message;
};
// Field order is also the positional order: the array input ["a"] fills path and defaults the
// rest, and a short array is reported against 4 elements.
const w::Record<EchoInput>& describe(w::tag_t<EchoInput>) {
  static const auto d = w::Record<EchoInput>("EchoInput")
                            .field(&EchoInput::path, "path", w::required)
                            .field(&EchoInput::bytes, "bytes", w::defaulted(uint64_t{0}))
                            .field(&EchoInput::fail, "fail", w::defaulted(false))
                            .field(&EchoInput::throw_message, "throw", w::defaulted(std::string()));
  return d;
}

struct EchoDone {
  uint64_t bytes = 0;
  std::string path;
};
// Both result members are required, so serialization writes both.
const w::Record<EchoDone>& describe(w::tag_t<EchoDone>) {
  static const auto d = w::Record<EchoDone>("EchoDone")
                            .field(&EchoDone::bytes, "bytes", w::required)
                            .field(&EchoDone::path, "path", w::required);
  return d;
}
// A one-alternative variant; the default constructor picks EchoDone so the type is
// default-constructible.
struct EchoResult : std::variant<EchoDone> {
  using Base = std::variant<EchoDone>;
  using Base::Base;
  EchoResult() : Base(EchoDone{}) {}
};
// The alternative's tag goes under the key "variant" with value "done", merged among the result's
// own keys in sorted position.
const w::Union<EchoResult>& describe(w::tag_t<EchoResult>) {
  static const auto d = w::Union<EchoResult>("EchoResult", "variant").alt<EchoDone>("done", "Done");
  return d;
}

// Counts body entries across every runner and test, so a test shows a body never ran by comparing
// the count before and after.
std::atomic<int> g_bodies_run{0};

// The input is checked in a fixed order. "fail" gives an IoError, "<non-std>" throws an int rather
// than a std::exception, and any other throw text throws runtime_error. "<bad-utf8>" returns a
// path that cannot be serialized as UTF-8.
Result<EchoResult, OperationError> echo_body(EchoInput in) {
  ++g_bodies_run;
  if (in.fail) return Err(OperationError{ErrorCode::IoError, "read x: No such file or directory (os error 2)"});
  if (in.throw_message == "<non-std>") throw 42;
  if (!in.throw_message.empty()) throw std::runtime_error(in.throw_message);
  if (in.path == "<bad-utf8>") return EchoResult(EchoDone{in.bytes, "\xFF"});
  return EchoResult(EchoDone{in.bytes, in.path});
}

// Version 1 of test.echo, run by BlockingOperation, taking the context by reference.
struct EchoBlocking {
  static constexpr std::string_view name = "test.echo";
  static constexpr uint32_t version = 1;
  using Input = EchoInput;
  using Output = EchoResult;
  static Result<Output, OperationError> run(Input in, OperationContext& ctx) {
    // "<workdir>" is replaced by the context's workdir, so the result shows the directory the
    // invocation actually got.
    if (in.path == "<workdir>") in.path = ctx.workdir;
    return echo_body(std::move(in));
  }
};

// Version 2 of the same name: a coroutine body taking the context by value, and the only entry
// needing gateway HTTP.
struct EchoAsync {
  static constexpr std::string_view name = "test.echo";
  static constexpr uint32_t version = 2;
  static constexpr bool needs_gateway_http = true;
  using Input = EchoInput;
  using Output = EchoResult;
  static asio::awaitable<Result<Output, OperationError>> run(Input in, OperationContext ctx) {
    if (in.path == "<workdir>") in.path = ctx.workdir;
    co_return echo_body(std::move(in));
  }
};

// Output goes to a SessionFrames with no session installed, so it is dropped silently. The detach
// signal is empty, and only the cancellation token varies.
OperationContext make_context(rt::CancellationToken cancel = {}) {
  return OperationContext{"/tmp", std::nullopt, std::nullopt, OutputSink(SessionFrames(), "inv"), DetachSignal(),
                          std::move(cancel)};
}

// Order matters: capabilities()[1] is version 2, and without_gateway_http leaves only version 1 at
// index 0.
OperationRegistry test_registry() {
  std::vector<std::unique_ptr<Operation>> ops;
  ops.push_back(std::make_unique<BlockingOperation<EchoBlocking>>());
  ops.push_back(std::make_unique<AsyncOperation<EchoAsync>>());
  return OperationRegistry(std::move(ops));
}

using zorv::testing::show;

class Operations : public ::testing::Test {
 protected:
  rt::Runtime runtime{4};
  OperationRegistry registry = test_registry();

  // Dispatches by name and version and renders the outcome as one string, a result's JSON or
  // "code: message".
  std::string run(std::string name, uint32_t version, json input, OperationContext ctx = make_context()) {
    return show(runtime.block_on(registry.dispatch(std::move(name), version, std::move(input), std::move(ctx))));
  }
};

// Both runners must produce identical texts for each input: decoding, body errors and result
// serialization are shared.
TEST_F(Operations, OutcomesOfBothRunners) {
  struct Case {
    const char* input;
    const char* blocking;
    const char* async;
  };
  const Case cases[] = {
      // Keys come out in byte order, "variant" in its sorted place.
      {R"({"path":"a","bytes":3})", R"({"bytes":3,"path":"a","variant":"done"})",
       R"({"bytes":3,"path":"a","variant":"done"})"},
      {R"(null)", "invalid_input: invalid test.echo input: invalid type: null, expected struct EchoInput",
       "invalid_input: invalid test.echo input: invalid type: null, expected struct EchoInput"},
      {R"([])", "invalid_input: invalid test.echo input: invalid length 0, expected struct EchoInput with 4 elements",
       "invalid_input: invalid test.echo input: invalid length 0, expected struct EchoInput with 4 elements"},
      {R"(["a"])", R"({"bytes":0,"path":"a","variant":"done"})", R"({"bytes":0,"path":"a","variant":"done"})"},
      {R"({"path":"a","fail":true})", "io_error: read x: No such file or directory (os error 2)",
       "io_error: read x: No such file or directory (os error 2)"},
      {R"({"path":"<bad-utf8>"})",
       "internal_error: test.echo result failed to serialize: a string is not valid UTF-8",
       "internal_error: test.echo result failed to serialize: a string is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("test.echo", 1, json::parse(c.input)), c.blocking) << c.input;
    EXPECT_EQ(run("test.echo", 2, json::parse(c.input)), c.async) << c.input;
  }
}

// Whatever an error message quotes (a path, a system or library text), it
// is UTF-8 from the moment the error is made; a valid one is kept as it is.
TEST(OperationErrors, MessagesAreUtf8WhateverTheyQuote) {
  // The constructor replaces each invalid byte; "\xFF\xC3" becomes two U+FFFD. Quotes and line
  // feeds in a valid message are not escaped here.
  EXPECT_EQ(OperationError(ErrorCode::IoError, "Failed to read /d/\xFF\xC3: gone").message,
            "Failed to read /d/\xEF\xBF\xBD\xEF\xBF\xBD: gone");
  const std::string valid = "Failed to read /d/\xC3\xA9 \"q\"\n";
  EXPECT_EQ(OperationError(ErrorCode::IoError, valid).message, valid);
}

// An escaping exception never propagates. A std::exception's message is quoted with its quotes
// escaped; an int throw has no message, so the text ends at " panicked".
TEST_F(Operations, APanickingBodyBecomesInternalError) {
  for (uint32_t version : {1u, 2u}) {
    std::string out = run("test.echo", version, json::parse(R"({"path":"a","throw":"boom \"quoted\""})"));
    EXPECT_TRUE(out.starts_with("internal_error: test.echo panicked: task ")) << out;
    EXPECT_TRUE(out.ends_with(" panicked with message \"boom \\\"quoted\\\"\"")) << out;
    out = run("test.echo", version, json::parse(R"({"path":"a","throw":"<non-std>"})"));
    EXPECT_TRUE(out.starts_with("internal_error: test.echo panicked: task ")) << out;
    EXPECT_TRUE(out.ends_with(" panicked")) << out;
  }
}

// The token is cancelled before dispatch. Decoding still runs first, and the body never does, as
// the unchanged counter shows.
TEST_F(Operations, CancelledBeforeStartNeverRunsTheBody) {
  for (uint32_t version : {1u, 2u}) {
    rt::CancellationToken token;
    token.cancel();
    int before = g_bodies_run;
    EXPECT_EQ(run("test.echo", version, json::parse(R"({"path":"a"})"), make_context(token)),
              "cancelled: test.echo was cancelled before it started");
    // Decoding comes first: a malformed input of a cancelled invocation is
    // reported as such.
    EXPECT_EQ(run("test.echo", version, json::parse(R"({})"), make_context(token)),
              "invalid_input: invalid test.echo input: missing field `path`");
    EXPECT_EQ(g_bodies_run, before);
  }
}

// A pending workdir is checked before decoding and before cancellation. A missing directory is
// reported even for bad input and a cancelled token, and on_ready then never runs. "~" resolves to
// the home directory given here.
TEST_F(Operations, AWorkdirStillToCheckIsCheckedBeforeAnythingElse) {
  const std::string home = ::testing::TempDir();
  struct Case {
    const char* workdir;
    const char* input;
    bool cancelled;
    bool ready;  // the check passed: on_ready ran, before the outcome
    std::string outcome;
  };
  const Case cases[] = {
      {"~", R"({"path":"<workdir>"})", false, true, R"({"bytes":0,"path":")" + home + R"(","variant":"done"})"},
      {"/nonexistent-zorv-workdir", R"({})", true, false,
       "workdir_unavailable: Device workdir `/nonexistent-zorv-workdir` is unavailable on this machine: does not exist"},
      {"~", R"({})", false, true, "invalid_input: invalid test.echo input: missing field `path`"},
      {"~", R"({"path":"a"})", true, true, "cancelled: test.echo was cancelled before it started"},
  };
  for (uint32_t version : {1u, 2u}) {
    for (const auto& c : cases) {
      rt::CancellationToken token;
      if (c.cancelled) token.cancel();
      OperationContext ctx = make_context(token);
      ctx.workdir = c.workdir;
      auto ready = std::make_shared<std::atomic<int>>(0);
      // The callback counts its calls, so the test can require exactly one on success and none on
      // failure.
      PendingWorkdir workdir{c.workdir, home, false, [ready] { ++*ready; }};
      const int before = g_bodies_run;
      // Calls execute_in on the found operation directly so a pending workdir can be passed;
      // dispatch takes none.
      auto outcome = runtime.block_on(
          registry.find("test.echo", version)->execute_in(json::parse(c.input), std::move(ctx), std::move(workdir)));
      EXPECT_EQ(show(outcome), c.outcome) << version << " " << c.workdir << " " << c.input;
      EXPECT_EQ(*ready, c.ready ? 1 : 0) << version << " " << c.input;
      // A failed workdir check must also keep the body from running.
      if (!c.ready) { EXPECT_EQ(g_bodies_run, before); }
    }
  }
}

// Lookup matches name bytes and version exactly; an unknown version is an unknown_operation
// outcome naming "v3".
TEST_F(Operations, FindAndDispatchMatchExactly) {
  EXPECT_NE(registry.find("test.echo", 1), nullptr);
  EXPECT_EQ(registry.find("test.echo", 3), nullptr);
  EXPECT_EQ(registry.find("Test.echo", 1), nullptr);
  EXPECT_EQ(registry.find("test.echo ", 1), nullptr);
  EXPECT_EQ(run("test.echo", 3, json::parse(R"({"path":"a"})")),
            "unknown_operation: operation test.echo v3 is not implemented by this toolbox");
  auto caps = registry.capabilities();
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[1].name, "test.echo");
  EXPECT_EQ(caps[1].version, 2u);
  // Keeps only the entries without needs_gateway_http, here just version 1.
  auto local = test_registry().without_gateway_http();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local.at(0).version(), 1u);
}

// A body that runs until the test lets it finish.
struct Slow {
  static constexpr std::string_view name = "test.slow";
  static constexpr uint32_t version = 1;
  using Input = EchoInput;
  using Output = EchoResult;
  // Static and shared by every run of Slow, so the test assumes one use per process.
  static inline std::atomic<bool> finished{false};
  // Starts at zero, so the body blocks until the test releases it.
  static inline std::binary_semaphore release{0};
  static Result<Output, OperationError> run(Input in, OperationContext&) {
    release.acquire();
    finished = true;
    return EchoResult(EchoDone{0, in.path});
  }
};

// The body races a 20 ms sleep; the sleep wins (index 1) and the awaiter is dropped. The body must
// keep running: it is still unfinished, and after the release it finishes and closes the channel.
TEST_F(Operations, ADroppedAwaiterDoesNotStopTheBlockingBody) {
  BlockingOperation<Slow> op;
  // The context travels with the body; its output channel closes when the
  // body is done with it, which tells the test that the job has ended.
  auto channel = rt::make_channel<std::string>(1);
  auto& rx = channel.second;
  OperationContext ctx{"/tmp", std::nullopt, std::nullopt, OutputSink(std::move(channel.first), "local"), DetachSignal(),
                       rt::CancellationToken()};
  auto raced = runtime.block_on([&]() -> asio::awaitable<std::variant<Outcome, std::monostate>> {
    auto run = op.execute(json::parse(R"({"path":"a"})"), std::move(ctx));
    auto race = rt::serialized(std::move(run) || rt::sleep_for(std::chrono::milliseconds(20)));
    co_return co_await std::move(race);
  }());
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_FALSE(Slow::finished);
  Slow::release.release();
  // recv yields an empty optional once every sender is gone, and the test waits for that before
  // checking finished.
  bool closed = runtime.block_on([&]() -> asio::awaitable<bool> { co_return !(co_await rx.recv()); }());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Slow::finished);
}

// The catalogue has 36 rows in a fixed order, with "*" marking gateway HTTP. The standard registry
// must list a subsequence of those rows in the same order, each with the row's flag and a schema
// naming it and declaring the JSON Schema 2020-12 dialect.
TEST(Catalogue, FixedOrderAndGatewayFlags) {
  auto entries = catalogue();
  ASSERT_EQ(entries.size(), 36u);
  std::string joined;
  for (const auto& e : entries) {
    joined += std::string(e.name) + " " + std::to_string(e.version) + (e.needs_gateway_http ? "*" : "") + ",";
  }
  EXPECT_EQ(joined,
            "fs.list 1,fs.list 2,fs.list 3,fs.search 1,fs.read 3,fs.read 4,fs.write 1,fs.edit_replace 2,"
            "fs.delete 1,fs.delete 2,fs.copy 1,fs.copy 2,fs.mkdir 1,fs.rename 1,fs.grep 1,fs.grep 2,fs.glob 1,"
            "fs.glob 2,fs.stat 1,fs.stat 3,fs.stat 4,fs.fetch 1*,fs.store 1*,proc.bash 1,proc.bash 2,git.state 1,"
            "git.working_tree 1,git.log_page 2,git.diff 1,git.commit_info 1,git.show_file 1,git.fetch 1,"
            "git.push 1,git.pull 1,git.refs 1,transfer.sync 1*,");
  // The registry holds the implemented entries in catalogue order, each
  // agreeing with its row.
  auto standard = OperationRegistry::standard();
  size_t row = 0;
  for (size_t i = 0; i < standard.size(); ++i) {
    const Operation& op = standard.at(i);
    while (row < entries.size() && (entries[row].name != op.name() || entries[row].version != op.version())) ++row;
    ASSERT_LT(row, entries.size()) << op.name() << " v" << op.version() << " out of catalogue order";
    EXPECT_EQ(op.needs_gateway_http(), entries[row].needs_gateway_http) << op.name();
    auto schema = op.schema();
    EXPECT_EQ(schema.name, op.name());
    EXPECT_EQ(schema.version, op.version());
    EXPECT_EQ(schema.input["$schema"], "https://json-schema.org/draft/2020-12/schema");
  }
}

// The input and result schemas are separate documents. Only "path" is required, and the union's
// alternative fixes "variant" to "done". Building again gives an equal input schema.
TEST(OperationSchemaBuilder, TwoIndependentDocuments) {
  auto s = operation_schema<EchoInput, EchoResult>("test.echo", 1);
  EXPECT_EQ(s.input["title"], "EchoInput");
  EXPECT_EQ(s.result["title"], "EchoResult");
  EXPECT_EQ(s.input["required"], json::parse(R"(["path"])"));
  EXPECT_EQ(s.result["oneOf"][0]["properties"]["variant"], json::parse(R"({"type":"string","const":"done"})"));
  EXPECT_EQ((operation_schema<EchoInput, EchoResult>("test.echo", 1).input), s.input);
}

// ---------------------------------------------------------------- invocations

TEST(Invocations, RegisterRefusesLiveAndRecentlyFinishedIds) {
  // A live id is refused, and so is a finished one that is still remembered; cancel and detach
  // also fail on a finished id.
  InvocationRegistry reg;
  EXPECT_TRUE(reg.live_ids().empty());
  {
    auto g = reg.register_invocation("a");
    ASSERT_TRUE(g);
    EXPECT_FALSE(reg.register_invocation("a"));
    EXPECT_EQ(reg.live_ids(), std::vector<std::string>{"a"});
  }
  EXPECT_FALSE(reg.register_invocation("a"));
  EXPECT_FALSE(reg.cancel("a"));
  EXPECT_FALSE(reg.detach("a", std::nullopt));
  // After 1024 further finished ids, "a" is forgotten.
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(reg.register_invocation('x' + std::to_string(i)));
  EXPECT_FALSE(reg.register_invocation("a"));
  ASSERT_TRUE(reg.register_invocation("last"));
  EXPECT_TRUE(reg.register_invocation("a"));
}

TEST(Invocations, CancelFiresTheInvocationToken) {
  InvocationRegistry reg;
  auto g = reg.register_invocation("a");
  ASSERT_TRUE(g);
  rt::CancellationToken token = g->cancel_token();
  EXPECT_FALSE(token.is_cancelled());
  // Cancel returns true for any live id, even one already cancelled, and false for an unknown one.
  EXPECT_TRUE(reg.cancel("a"));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(reg.cancel("a"));
  EXPECT_FALSE(reg.cancel("b"));

  // All at once, as the program's exit cancels them: the live ones only.
  auto b = reg.register_invocation("b");
  auto c = reg.register_invocation("c");
  ASSERT_TRUE(b && c);
  rt::CancellationToken finished = c->cancel_token();
  c.reset();
  // 2 counts "a" (its guard g is still held) and "b"; "c" finished before, so its token stays
  // uncancelled.
  EXPECT_EQ(reg.cancel_all(), 2u);
  EXPECT_TRUE(b->cancel_token().is_cancelled());
  EXPECT_FALSE(finished.is_cancelled());
}

TEST(Invocations, DetachSignal) {
  rt::Runtime runtime{2};
  InvocationRegistry reg;
  SessionFrames frames;
  auto g = reg.register_invocation("a");
  ASSERT_TRUE(g);
  // The signal carries the session frames and its invocation id, here "a".
  DetachSignal signal = g->detach_signal(frames);
  ASSERT_TRUE(signal.frames());
  EXPECT_EQ(signal.frames()->second, "a");

  // The detach the wait sees within `limit`, if any: a short limit shows
  // that nothing is coming, a long one leaves a busy machine room to deliver
  // what is.
  auto wait_within = [&](DetachSignal& s, std::chrono::milliseconds limit) {
    // The outer optional is empty when the sleep wins; the inner one is the detach's budget,
    // possibly none.
    return runtime.block_on([&]() -> asio::awaitable<std::optional<std::optional<DetachTimeout>>> {
      auto race = rt::serialized(s.wait() || rt::sleep_for(limit));
      auto r = co_await std::move(race);
      if (r.index() == 0) co_return std::get<0>(r);
      co_return std::nullopt;
    }());
  };
  auto nothing_within = [&](DetachSignal& s) { return !wait_within(s, std::chrono::milliseconds(50)); };
  auto seen_within = [&](DetachSignal& s) { return wait_within(s, std::chrono::milliseconds(15000)); };

  // Nothing detached yet: the wait does not complete.
  EXPECT_TRUE(nothing_within(signal));
  // Two detaches before the wait are seen once, with the later budget.
  EXPECT_TRUE(reg.detach("a", DetachTimeout{5, 0}));
  // Detaches coalesce: the wait sees one, carrying the last budget given.
  EXPECT_TRUE(reg.detach("a", DetachTimeout{2, 500}));
  auto seen = seen_within(signal);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (DetachTimeout{2, 500}));
  EXPECT_TRUE(nothing_within(signal));
  // A detach without budget.
  EXPECT_TRUE(reg.detach("a", std::nullopt));
  seen = seen_within(signal);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->has_value());

  // A signal made before any wait sees an earlier detach at once.
  auto g2 = reg.register_invocation("b");
  // The detach happens before the signal is even made, yet the new signal still sees it.
  EXPECT_TRUE(reg.detach("b", DetachTimeout{1, 0}));
  DetachSignal late = g2->detach_signal(frames);
  EXPECT_TRUE(seen_within(late));

  // Once the invocation ends without a new detach, waiting never completes.
  g.reset();
  EXPECT_TRUE(nothing_within(signal));
  DetachSignal none;
  EXPECT_TRUE(nothing_within(none));
}

// ---------------------------------------------------------------- frames

using testing::LogCapture;

// With no session, frames vanish without a log line. With a full channel or a closed one, each
// dropped frame logs its type, id and reason.
TEST(Frames, DroppedWhenNoSessionFullOrClosed) {
  LogCapture logs(LogCapture::Show::kNoLevel);
  SessionFrames frames;
  OutputSink sink(frames, "inv-1");
  // Before any session: silently nothing.
  frames.send_operation_started("inv-1");
  sink.send("stdout", "x", 1, 0, 0);
  EXPECT_TRUE(logs.lines.empty());

  auto [tx, rx] = rt::make_channel<std::string>(64);
  frames.install(tx);
  // The 64 output frames fill the 64-slot channel exactly, so the next frame is the first one
  // refused.
  for (int i = 0; i < 64; ++i) sink.send("stdout", 'o' + std::to_string(i), i + 1, 0, i);
  frames.send_operation_started("inv-2");
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0],
            "zorv_toolbox_ops::operations::output operation.started frame dropped invocation_id=inv-2: "
            "no available capacity");
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  // Members are written in declaration order, not sorted, with the counters taken from the send
  // arguments.
  EXPECT_EQ(*first,
            R"({"type":"operation.output","invocation_id":"inv-1","output":"o0","channel":"stdout","bytes_total":1,"lines_total":0,"offset":0})");

  // The session is gone but its sender stays in the slot.
  { auto gone = std::move(rx); }
  frames.send_operation_detached("inv-3");
  ASSERT_EQ(logs.lines.size(), 2u);
  EXPECT_EQ(logs.lines[1],
            "zorv_toolbox_ops::operations::output operation.detached frame dropped invocation_id=inv-3: "
            "channel closed");
}

// Installing a new sender does not discard the old channel's queued frames. The old receiver gets
// "a" and then ends, because the replacement released its sender; "b" goes only to the new one.
TEST(Frames, ReplacedSessionStillDrainsItsQueue) {
  rt::Runtime runtime{2};
  SessionFrames frames;
  auto first = rt::make_channel<std::string>(8);
  auto& rx1 = first.second;
  frames.install(std::move(first.first));
  frames.send_operation_started("a");
  auto [tx2, rx2] = rt::make_channel<std::string>(8);
  frames.install(std::move(tx2));
  frames.send_operation_started("b");
  auto drained = runtime.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto item = co_await rx1.recv()) got.push_back(*item);
    co_return got;
  }());
  EXPECT_EQ(drained, std::vector<std::string>{R"({"type":"operation.started","invocation_id":"a"})"});
  EXPECT_EQ(rx2.try_recv(), std::optional<std::string>(R"({"type":"operation.started","invocation_id":"b"})"));
}

// A sink built on its own sender writes there directly, without any session frames.
TEST(Frames, AddOnSinkWritesIntoItsOwnChannel) {
  auto [tx, rx] = rt::make_channel<std::string>(256);
  OutputSink sink(tx, "local");
  sink.send("stderr", "err\n", 4, 1, 0);
  EXPECT_EQ(rx.try_recv(),
            std::optional<std::string>(
                R"({"type":"operation.output","invocation_id":"local","output":"err\n","channel":"stderr","bytes_total":4,"lines_total":1,"offset":0})"));
}

}  // namespace
}  // namespace zorv::ops
