// proc.bash v1 and v2 as the operation task runs them: decoding, outcomes,
// records, live frames, time limits, cancellation and detaching.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "operations/invocations.hpp"
#include "process/live_groups.hpp"
#include "process/proc_bash.hpp"
#include "process/proc_bash_wire.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "outcome_text.hpp"

namespace zorv::ops {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- decoding

std::string decode_error(const json& input) {
  auto r = parse_input<ProcBashInputV1>(input, "proc.bash");
  return r ? std::string("ok") : r.error().message;
}

TEST(ProcBashInput, LimitsAndTypes) {
  const std::string prefix = "invalid proc.bash input: ";
  std::string euros;
  for (int i = 0; i < 21846; ++i) euros += "\xe2\x82\xac";
  struct Case {
    json input;
    std::string expected;
  };
  const Case cases[] = {
      {{{"command", "ls"}}, "ok"},
      {{{"command", "ls"}, {"timeout_secs", nullptr}, {"other", 1}}, "ok"},
      {{{"command", ""}, {"timeout_secs", 1e-300}}, "ok"},
      {{{"command", "ls"}, {"timeout_secs", 5}}, "ok"},
      {{{"command", std::string(65536, 'x')}}, "ok"},
      {{{"command", std::string(65537, 'x')}}, prefix + "command is 65537 bytes; the limit is 65536 bytes"},
      {{{"command", euros}}, prefix + "command is 65538 bytes; the limit is 65536 bytes"},
      {{{"command", "ls"}, {"timeout_secs", 0}}, prefix + "timeout_secs must be a positive finite number, got 0"},
      {{{"command", "ls"}, {"timeout_secs", -2}}, prefix + "timeout_secs must be a positive finite number, got -2"},
      {{{"command", "ls"}, {"timeout_secs", -1.5}}, prefix + "timeout_secs must be a positive finite number, got -1.5"},
      {{{"command", "ls"}, {"timeout_secs", "5"}},
       prefix + "invalid type: string \"5\", expected f64"},
      {{{"timeout_secs", 1}}, prefix + "missing field `command`"},
      // The first bad member in key order is the one reported.
      {{{"timeout_secs", 0}}, prefix + "timeout_secs must be a positive finite number, got 0"},
      {{{"command", 5}}, prefix + "invalid type: integer `5`, expected a string"},
      {json::array({"ls", nullptr}), "ok"},
      {json::array({"ls"}), prefix + "invalid length 1, expected struct ProcBashInputV1 with 2 elements"},
      {json::array({"ls", 1, 2}), prefix + "invalid length 3, expected fewer elements in array"},
      {json(nullptr), prefix + "invalid type: null, expected struct ProcBashInputV1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.input), c.expected) << c.input.dump().substr(0, 80);

  auto v2 = parse_input<ProcBashInputV2>(json::array({"ls"}), "proc.bash");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message, prefix + "invalid length 1, expected struct ProcBashInputV2 with 2 elements");
}

TEST(DisplayF64, PlainDecimalWithShortestDigits) {
  struct Case {
    double v;
    std::string text;
  };
  const Case cases[] = {
      {0.0, "0"},       {-0.0, "-0"},     {-2.0, "-2"},          {-1.5, "-1.5"},     {0.5, "0.5"},
      {1e-7, "0.0000001"}, {123.456, "123.456"}, {1e21, "1" + std::string(21, '0')},
      {1e300, "1" + std::string(300, '0')}, {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_f64(c.v), c.text) << c.text;
}

TEST(ProcBashSchema, NamedDefinitionsAndTheInlineTimeout) {
  auto s = make_proc_bash_v2()->schema();
  EXPECT_EQ(s.name, "proc.bash");
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(s.input["properties"]["command"]["$ref"], "#/$defs/BashCommand");
  const json& timeout = s.input["properties"]["timeout_secs"];
  EXPECT_EQ(timeout["type"], json::array({"number", "null"}));
  EXPECT_EQ(timeout["exclusiveMinimum"], 0);
  EXPECT_FALSE(s.input["$defs"].contains("TimeoutSecs"));
  EXPECT_FALSE(s.input["$defs"]["BashCommand"].contains("maxLength"));
  EXPECT_EQ(s.input["required"], json::array({"command"}));
  for (const char* def : {"OutputChannel", "OutputSegmentV2", "OutputRingV2"}) {
    EXPECT_TRUE(s.result["$defs"].contains(def)) << def;
  }
  EXPECT_EQ(s.result["oneOf"].size(), 3u);
  EXPECT_TRUE(make_proc_bash_v1()->schema().result["$defs"].contains("OutputTailV1"));
}

TEST(DeadlineAfter, BudgetsBeyondTheClockMeanNoCap) {
  const auto now = Clock::now();
  EXPECT_EQ(deadline_after(now, 0.5), now + 500ms);
  EXPECT_EQ(deadline_after(now, 1e-10), now);  // rounded to the nearest nanosecond
  EXPECT_EQ(deadline_after(now, 1.9999999996), now + 2s);
  EXPECT_FALSE(deadline_after(now, 1e300));
  EXPECT_FALSE(deadline_after(now, 1.8446744073709552e19));
  EXPECT_FALSE(deadline_after(now, 9.3e9));  // fits a duration, not the clock
}

// ---------------------------------------------------------------- running

struct Sink {
  std::pair<rt::Sender<std::string>, rt::Receiver<std::string>> ch = rt::make_channel<std::string>(100000);
  OutputSink sink{ch.first, "local"};
  std::mutex mu;
  std::vector<json> frames;

  // Frames so far, kept.
  std::vector<json> all() {
    std::lock_guard lk(mu);
    while (auto f = ch.second.try_recv()) frames.push_back(json::parse(*f));
    return frames;
  }
  std::string text(const char* channel) {
    std::string s;
    for (const auto& f : all()) {
      if (f["channel"] == channel) s += f["output"].get<std::string>();
    }
    return s;
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 5s) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (text("stdout").find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

class ProcBash : public ::testing::Test {
 protected:
  rt::Runtime runtime{4};
  Sink out;
  std::string workdir = std::filesystem::temp_directory_path().string();

  OperationContext context(rt::CancellationToken cancel = {}, DetachSignal detach = {}) {
    return OperationContext{workdir,           std::nullopt,     std::nullopt, out.sink, std::move(detach),
                            std::move(cancel), rt::CancellationToken(), process::Environment::capture()};
  }

  Outcome run(int version, json input, OperationContext ctx) {
    auto op = version == 1 ? make_proc_bash_v1() : make_proc_bash_v2();
    return runtime.block_on(op->execute(std::move(input), std::move(ctx)));
  }
  Outcome run(int version, json input) { return run(version, std::move(input), context()); }

  static json cmd(const std::string& command, std::optional<double> timeout = std::nullopt) {
    json j{{"command", command}};
    if (timeout) j["timeout_secs"] = *timeout;
    return j;
  }
};

using zorv::testing::show;

bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string p, comm, state;
  return !(stat >> p >> comm >> state) || state == "Z";
}

TEST_F(ProcBash, ExitedResultsInBothVersions) {
  EXPECT_EQ(show(run(1, cmd("printf 'hi\\n'; printf 'e' >&2; exit 3"))),
            R"({"exit_code":3,"stderr":{"tail":"e","total_bytes":1},"stdout":{"tail":"hi\n","total_bytes":3},)"
            R"("variant":"exited"})");
  EXPECT_EQ(show(run(2, cmd("echo a; sleep 0.2; echo b >&2; sleep 0.2; echo c"))),
            R"({"exit_code":0,"output":{"segments":[{"channel":"stdout","text":"a\n"},)"
            R"({"channel":"stderr","text":"b\n"},{"channel":"stdout","text":"c\n"}],)"
            R"("stderr_total_bytes":2,"stdout_total_bytes":4,"truncated":false},"variant":"exited"})");
  EXPECT_EQ(show(run(2, cmd(""))),
            R"({"exit_code":0,"output":{"segments":[],"stderr_total_bytes":0,"stdout_total_bytes":0,)"
            R"("truncated":false},"variant":"exited"})");
  auto killed = run(1, cmd("kill -KILL $$"));
  ASSERT_TRUE(killed) << show(killed);
  EXPECT_EQ((*killed)["exit_code"], -1);
}

TEST_F(ProcBash, RecordsAndLiveFramesAgree) {
  // Both channels, interleaved, more than the retention keeps.
  const std::string script =
      "for i in $(seq 1 40000); do echo \"out $i\"; echo \"err $i\" >&2; done; printf 'tail\\0\\0'";
  std::string expected_out, expected_err;
  for (int i = 1; i <= 40000; ++i) {
    expected_out += "out " + std::to_string(i) + "\n";
    expected_err += "err " + std::to_string(i) + "\n";
  }
  auto r = run(1, cmd(script));
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ((*r)["variant"], "exited");
  EXPECT_EQ((*r)["stdout"]["total_bytes"], expected_out.size() + 6);  // NUL bytes count here
  EXPECT_EQ((*r)["stderr"]["total_bytes"], expected_err.size());
  const std::string out_tail = (expected_out + "tail").substr(expected_out.size() + 4 - kRetainCap);
  EXPECT_EQ((*r)["stdout"]["tail"], out_tail);
  EXPECT_EQ((*r)["stderr"]["tail"], expected_err.substr(expected_err.size() - kRetainCap));

  // The frames carry everything, in order, with consistent counters.
  EXPECT_EQ(out.text("stdout"), expected_out + "tail");
  EXPECT_EQ(out.text("stderr"), expected_err);
  uint64_t offset = 0, lines = 0, bytes = 0;
  for (const auto& f : out.all()) {
    EXPECT_EQ(f["type"], "operation.output");
    EXPECT_EQ(f["invocation_id"], "local");
    EXPECT_EQ(f["offset"], offset);
    offset += f["output"].get<std::string>().size();
    if (f["channel"] == "stdout") {
      EXPECT_GE(f["lines_total"].get<uint64_t>(), lines);
      lines = f["lines_total"];
      bytes = f["bytes_total"];
    }
  }
  EXPECT_EQ(lines, 40000u);
  EXPECT_EQ(bytes, expected_out.size() + 6);
}

TEST_F(ProcBash, FusedRingKeepsTheInterleavingWithinTheCap) {
  auto r = run(2, cmd("for i in $(seq 1 30000); do echo \"out $i\"; echo \"err $i\" >&2; done"));
  ASSERT_TRUE(r) << show(r);
  const json& rec = (*r)["output"];
  EXPECT_TRUE(rec["truncated"]);
  uint64_t held = 0;
  std::string last_out;
  for (const auto& s : rec["segments"]) {
    held += s["text"].get<std::string>().size() + kSegmentOverhead;
    if (s["channel"] == "stdout") last_out = s["text"];
  }
  EXPECT_LE(held, kRetainCap);
  EXPECT_GT(held, kRetainCap / 2);
  EXPECT_TRUE(last_out.ends_with("out 30000\n"));
  EXPECT_EQ(rec["stdout_total_bytes"], out.text("stdout").size());
  EXPECT_EQ(rec["stderr_total_bytes"], out.text("stderr").size());
}

TEST_F(ProcBash, TimeoutKillsTheWholeGroupWithoutTerm) {
  const auto t0 = Clock::now();
  auto r = run(1, cmd("echo $$; trap 'echo TERM' TERM; sleep 30 & echo $!; wait", 0.5));
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ((*r)["variant"], "timed_out");
  EXPECT_EQ((*r)["after_secs"], 0.5);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  const std::string printed = (*r)["stdout"]["tail"];
  EXPECT_EQ(printed.find("TERM"), std::string::npos);
  const pid_t shell = std::stoi(printed);
  const pid_t background = std::stoi(printed.substr(printed.find('\n') + 1));
  // The shell is reaped (no zombie left by us), its background job killed.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(shell)));
  bool ended = false;
  for (auto until = Clock::now() + 3s; !ended && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    ended = process_ended(background);
  }
  EXPECT_TRUE(ended);
}

// What the program's exit relies on: a running command's whole group can be
// reached through the registry, and it leaves the registry once it ended.
TEST_F(ProcBash, ARunningCommandsGroupIsLiveUntilItEnds) {
  ASSERT_EQ(process::live_groups(), 0u);
  std::size_t reached = 0;
  std::thread killer([&] {
    if (out.wait_for("up")) reached = process::signal_live_groups(SIGKILL);
  });
  // A background job deaf to SIGTERM holds the output: only the group's
  // SIGKILL ends the run before the cap.
  auto r = run(1, cmd("trap '' TERM; sleep 100 & echo up; sleep 100", 30));
  killer.join();
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ(reached, 1u);
  EXPECT_EQ((*r)["variant"], "exited");
  EXPECT_EQ((*r)["exit_code"], -1);
  EXPECT_EQ(process::live_groups(), 0u);
}

// The end of the process kills every command's group, a member deaf to
// SIGTERM among them, those whose start the end came in the middle of as
// well, and after it nothing starts. What the test's child does: exits 0,
// or 1 saying what went wrong (the end cannot be undone in the test's own
// process).
[[noreturn]] void end_the_process_with_commands_starting() {
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  process::Command deaf("bash");
  deaf.arg("-c").arg("trap '' TERM; sleep 100 & exec sleep 100");
  deaf.set_stdin(process::Stdio::Null).set_stdout(process::Stdio::Null).set_stderr(process::Stdio::Null);
  // One command running, and another thread starting more until it
  // is refused: the end comes while some start.
  std::vector<std::pair<process::Child, process::LiveGroup>> started;
  auto running = process::spawn_live(deaf);
  if (!running) fail("the first start failed: " + running.error().text());
  started.push_back(std::move(running).value());
  std::vector<std::pair<process::Child, process::LiveGroup>> raced;
  std::string refusal;
  std::thread starter([&] {
    for (;;) {
      auto more = process::spawn_live(deaf);
      if (!more) {
        refusal = more.error().text();
        return;
      }
      raced.push_back(std::move(more).value());
    }
  });
  std::this_thread::sleep_for(50ms);
  process::end_live_groups();
  starter.join();
  if (refusal != "the process is exiting") fail("refused as: " + refusal);
  for (auto& one : raced) started.push_back(std::move(one));
  // Each leader reaped, then nothing left of its group.
  const auto within = [](auto&& done) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (done()) return true;
    }
    return false;
  };
  for (auto& one : started) {
    process::Child& child = one.first;
    const pid_t pgid = child.pid();
    std::optional<Result<process::ExitStatus, int>> status;
    if (!within([&] { return (status = child.try_wait()).has_value(); })) fail("a leader outlived the end");
    if (!*status || (*status)->signal != SIGKILL) fail("a leader did not die of SIGKILL");
    { const process::LiveGroup released = std::move(one.second); }
    if (!within([&] { return ::kill(-pgid, 0) != 0; })) fail("a member of a group outlived the end");
  }
  if (process::live_groups() != 0) fail("a group is still in the registry");
  if (process::spawn_live(deaf)) fail("a command started after the end");
  std::_Exit(0);
}

TEST(LiveGroupsDeathTest, TheEndKillsEveryGroupAndNothingStartsAfterIt) {
  EXPECT_EXIT(end_the_process_with_commands_starting(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcBash, BackgroundJobHoldingTheOutputKeepsItRunning) {
  const auto t0 = Clock::now();
  auto r = run(2, cmd("sleep 100 & echo started", 1));
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ((*r)["variant"], "timed_out");
  EXPECT_GE(Clock::now() - t0, 1s);
  EXPECT_EQ((*r)["output"]["segments"][0]["text"], "started\n");
}

TEST_F(ProcBash, CancelLetsTrapsSpeakThenEnds) {
  rt::CancellationToken cancel;
  std::thread canceller([&] {
    if (out.wait_for("ready")) cancel.cancel();
  });
  const auto t0 = Clock::now();
  auto r = run(1, cmd("trap 'echo bye; exit 0' TERM; echo ready; sleep 30 & wait"), context(cancel));
  canceller.join();
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ(show(r), R"({"stderr":{"tail":"","total_bytes":0},"stdout":{"tail":"ready\nbye\n","total_bytes":10},)"
                     R"("variant":"cancelled"})");
  EXPECT_LT(Clock::now() - t0, 4s);
  EXPECT_EQ(out.text("stdout"), "ready\nbye\n");
}

TEST_F(ProcBash, CancelKillsACommandThatIgnoresTermAfterTheGrace) {
  rt::CancellationToken cancel;
  Clock::time_point fired;
  std::thread canceller([&] {
    if (out.wait_for("ready")) {
      fired = Clock::now();
      cancel.cancel();
    }
  });
  auto r = run(2, cmd("trap '' TERM; echo ready; sleep 30"), context(cancel));
  const auto took = Clock::now() - fired;
  canceller.join();
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ((*r)["variant"], "cancelled");
  EXPECT_GE(took, kCancelGrace - 100ms);
  EXPECT_LT(took, kCancelGrace + 2s);
}

TEST_F(ProcBash, RefusalsBeforeAnythingRuns) {
  rt::CancellationToken fired;
  fired.cancel();
  EXPECT_EQ(show(run(1, cmd("echo hi"), context(fired))), "cancelled: proc.bash was cancelled before it started");
  // Decoding comes first.
  EXPECT_EQ(show(run(2, json::object(), context(fired))), "invalid_input: invalid proc.bash input: missing field `command`");
  EXPECT_TRUE(out.all().empty());

  EXPECT_EQ(show(run(1, cmd(std::string("echo a\0b", 8)))),
            "spawn_failed: failed to spawn bash: nul byte found in provided data");
  workdir = "/nonexistent/zorv-workdir";
  EXPECT_EQ(show(run(1, cmd("true"))), "spawn_failed: failed to spawn bash: No such file or directory (os error 2)");
}

TEST_F(ProcBash, ChildSeesTheFilteredEnvironment) {
  ::setenv("ZORV_TOKEN", "secret", 1);
  ::setenv("ZORV_GATEWAY_URL", "wss://gw", 1);
  auto r = run(1, cmd("echo \"${ZORV_TOKEN-unset} ${ZORV_GATEWAY_URL-unset}\""));
  ::unsetenv("ZORV_TOKEN");
  ::unsetenv("ZORV_GATEWAY_URL");
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ((*r)["stdout"]["tail"], "unset wss://gw\n");
}

TEST_F(ProcBash, HugeBudgetsMeanNoCap) {
  for (double t : {1e300, 1.8446744073709552e19, 9.3e9}) {
    auto r = run(1, cmd("echo ok", t));
    ASSERT_TRUE(r) << show(r);
    EXPECT_EQ((*r)["variant"], "exited") << t;
  }
}

class ProcBashDetach : public ProcBash {
 protected:
  InvocationRegistry registry;
  std::optional<InvocationGuard> guard = registry.register_invocation("inv-d");
  SessionFrames session;
  std::pair<rt::Sender<std::string>, rt::Receiver<std::string>> queue = rt::make_channel<std::string>(64);
  // The file that lets a waiting command end.
  std::filesystem::path go = std::filesystem::temp_directory_path() / ("zorv-proc-go-" + std::to_string(::getpid()));
  int announced = 0;

  ProcBashDetach() {
    session.install(queue.first);
    std::filesystem::remove(go);
  }
  ~ProcBashDetach() override { std::filesystem::remove(go); }

  OperationContext detachable() { return context(guard->cancel_token(), guard->detach_signal(session)); }

  // Prints "ready", then runs until the test lets it go.
  std::string until_let_go() const {
    return "echo ready; until [ -e '" + go.string() + "' ]; do sleep 0.05; done; echo done";
  }
  void let_go() const { std::ofstream(go).put('x'); }

  // Detaches, then waits for the command to announce it.
  bool detach_announced(std::optional<DetachTimeout> budget) {
    registry.detach("inv-d", budget);
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (auto f = queue.second.try_recv()) {
        EXPECT_EQ(*f, R"({"type":"operation.detached","invocation_id":"inv-d"})");
        ++announced;
        return true;
      }
    }
    return false;
  }

  // Once the command has printed (its cap was armed before), runs `detaches`,
  // then lets the command go when its original cap of `cap` has passed.
  std::thread detach_then_let_go(Clock::duration cap, std::function<bool()> detaches) {
    return std::thread([this, cap, detaches] {
      if (out.wait_for("ready", 10s)) {
        const auto ready = Clock::now();
        if (detaches()) std::this_thread::sleep_until(ready + cap);
      }
      let_go();
    });
  }
};

// The caps below leave a busy machine room to deliver a detach before the
// cap it lifts has run out.
constexpr auto kDetachCap = 2s;
constexpr double kDetachCapSecs = 2;

TEST_F(ProcBashDetach, EachDetachReArmsAndIsAnnounced) {
  // The first lifts the cap, the second sets 10 s from its moment: the
  // command outlives its original cap.
  auto detacher = detach_then_let_go(
      kDetachCap, [this] { return detach_announced(std::nullopt) && detach_announced(DetachTimeout{10, 0}); });
  auto r = run(1, cmd(until_let_go(), kDetachCapSecs), detachable());
  detacher.join();
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ((*r)["variant"], "exited");
  EXPECT_EQ((*r)["stdout"]["tail"], "ready\ndone\n");
  EXPECT_EQ(announced, 2);
  EXPECT_FALSE(queue.second.try_recv());
}

TEST_F(ProcBashDetach, ALaterTimeoutReportsTheDetachBudget) {
  Clock::time_point detached{};
  std::thread detacher([&] {
    if (!out.wait_for("ready", 10s)) return;
    detached = Clock::now();
    detach_announced(DetachTimeout{0, 400'000'000});
  });
  auto r = run(2, cmd("echo ready; sleep 30", 30), detachable());
  const auto took = Clock::now() - detached;
  detacher.join();
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ((*r)["variant"], "timed_out");
  EXPECT_EQ((*r)["after_secs"], 0.4);
  // The new cap runs from the detach, which the command saw after `detached`.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 400ms + 3s);
  EXPECT_EQ(announced, 1);
}

TEST_F(ProcBashDetach, ABudgetBeyondTheClockLiftsTheCap) {
  auto detacher = detach_then_let_go(
      kDetachCap, [this] { return detach_announced(DetachTimeout{UINT64_MAX, 999'999'999}); });
  auto r = run(1, cmd(until_let_go(), kDetachCapSecs), detachable());
  detacher.join();
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ((*r)["variant"], "exited");
}

}  // namespace
}  // namespace zorv::ops
