#include "process/proc_bash.hpp"

#include <signal.h>

#include <cmath>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "process/live_groups.hpp"
#include "process/proc_bash_wire.hpp"
#include "process/user_command.hpp"
#include "process/wakeup.hpp"
#include "runtime/time.hpp"
#include "text/text.hpp"
#include "wire/debug.hpp"

namespace zorv::ops {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> deadline_after(Clock::time_point now, double secs) {
  if (!(secs >= 0) || !std::isfinite(secs)) return std::nullopt;
  const double whole = std::floor(secs);
  if (whole >= 18446744073709551616.0) return std::nullopt;  // 2^64 s: not a duration
  uint64_t s = static_cast<uint64_t>(whole);
  auto ns = static_cast<uint64_t>(std::llround((secs - whole) * 1e9));
  if (ns >= 1'000'000'000) {
    if (s == UINT64_MAX) return std::nullopt;
    ++s;
    ns = 0;
  }
  const auto at = rt::saturating_add(now, s, static_cast<uint32_t>(ns));
  if (at == Clock::time_point::max()) return std::nullopt;
  return at;
}

namespace {

struct Deadline {
  Clock::time_point at;
  double budget;  // what a timeout reports as after_secs
};

asio::awaitable<void> watch_detach(DetachSignal& signal, std::optional<std::optional<DetachTimeout>>& seen) {
  auto budget = co_await signal.wait();
  seen.emplace(budget);
}

// SIGKILL to the group and the child, then the child reaped.
asio::awaitable<void> kill_and_reap(std::optional<uint32_t> pid, process::Child& child) {
  process::signal_process_group(pid, SIGKILL);
  if (!child.reaped()) child.kill();
  // A failed wait is ignored; the second one answers at once with the
  // status the first one recorded.
  auto first = child.wait();
  (void)co_await std::move(first);
  auto second = child.wait();
  (void)co_await std::move(second);
}

asio::awaitable<void> drain_and_wait(PumpThread& pump, process::Child& child) {
  while (!pump.done()) {
    auto pumped = pump.finished();
    co_await std::move(pumped);
  }
  auto waited = child.wait();
  (void)co_await std::move(waited);
}

std::string debug_timeout(const std::optional<double>& t) {
  if (!t) return "None";
  std::string out = "Some(";
  wire::debug_f64(out, *t);
  return out + ")";
}

using BashOutcome = Result<BashEnd, OperationError>;

asio::awaitable<BashOutcome> drive(std::string command, std::optional<double> timeout_secs, OperationContext& ctx,
                                   OutputCapture& capture) {
  ZORV_LOG(log::Level::Debug, process::kProcLogTarget,
           "proc.bash executing command=" + command + " timeout=" + debug_timeout(timeout_secs));

  process::Command cmd = process::user_command("bash", ctx.env);
  cmd.arg("-c").arg(std::move(command)).current_dir(ctx.workdir).env_clear();
  process::inherit_filtered_env(cmd, ctx.env);
  cmd.set_stdin(process::Stdio::Null)
      .set_stdout(process::Stdio::Piped)
      .set_stderr(process::Stdio::Piped)
      .kill_on_drop(true);
  // The time limit counts from here: a start stalled by a file system is
  // part of the command's time.
  std::optional<Deadline> deadline;
  if (timeout_secs) {
    if (auto at = deadline_after(Clock::now(), *timeout_secs)) deadline = Deadline{*at, *timeout_secs};
  }
  // The group ends with this frame, by which time the child has been reaped.
  auto starting = process::start_live(std::move(cmd), ctx.cancel,
                                      deadline ? std::optional<Clock::time_point>(deadline->at) : std::nullopt);
  auto started = co_await std::move(starting);
  if (!started) {
    // Stopped while its start was stalled: answered now, as a running
    // command would be (the deadline first, as there); what the start makes
    // is killed before it executes.
    BashEnd stopped;
    if (deadline && Clock::now() >= deadline->at) {
      stopped.kind = BashEnd::Kind::TimedOut;
      stopped.after_secs = deadline->budget;
    } else {
      stopped.kind = BashEnd::Kind::Cancelled;
    }
    co_return stopped;
  }
  auto& spawned = *started;
  if (!spawned) {
    co_return Err(OperationError{ErrorCode::SpawnFailed, "failed to spawn bash: " + spawned.error().text()});
  }
  process::Child child = std::move(spawned->first);
  process::LiveGroup live = std::move(spawned->second);
  // Every later group signal goes to this id, even once the leader is gone.
  const std::optional<uint32_t> pid =
      child.pid() > 0 ? std::optional<uint32_t>(static_cast<uint32_t>(child.pid())) : std::nullopt;
  auto strand = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(strand, child.take_stdout().release());
  asio::posix::stream_descriptor err(strand, child.take_stderr().release());
  DetachSignal detach = ctx.detach;

  PumpThread pump(out, err, capture, ctx.output);
  bool pump_done = false;
  // A detach the last wait saw and nothing has acted on yet.
  std::optional<std::optional<DetachTimeout>> detached;
  BashEnd end;
  for (;;) {
    // The order of these looks is the priority: an exit beats the
    // deadline, which beats a cancellation, which beats a detach.
    if (!pump_done && pump.done()) {
      pump.stop();
      pump_done = true;
    }
    // A command whose background job still holds its pipes has not ended
    // for us when bash exits: the exit counts only once the pipes are done.
    if (pump_done) {
      if (auto status = child.try_wait()) {
        if (!*status) {
          co_return Err(OperationError{ErrorCode::IoError,
                                       "failed to wait for process: " + text::os_error(status->error())});
        }
        end.kind = BashEnd::Kind::Exited;
        end.exit_code = (*status)->code ? static_cast<int32_t>(*(*status)->code) : -1;
        co_return end;
      }
    }
    if (deadline && Clock::now() >= deadline->at) {
      end.kind = BashEnd::Kind::TimedOut;
      end.after_secs = deadline->budget;
      break;
    }
    if (ctx.cancel.is_cancelled()) {
      end.kind = BashEnd::Kind::Cancelled;
      break;
    }
    if (detached) {
      if (const auto& budget = *detached) {
        const auto at = rt::saturating_add(Clock::now(), budget->secs, budget->nanos);
        if (at == Clock::time_point::max()) {
          deadline.reset();
        } else {
          deadline = Deadline{at, static_cast<double>(budget->secs) + static_cast<double>(budget->nanos) / 1e9};
        }
      } else {
        deadline.reset();
      }
      detached.reset();
      if (const auto& frames = detach.frames()) frames->first.send_operation_detached(frames->second);
      continue;
    }

    std::vector<process::Wakeup> wakeups;
    if (!pump_done) {
      wakeups.push_back([&pump] { return pump.finished(); });
    } else {
      wakeups.push_back([&child] { return child.exit_ready(); });
    }
    if (deadline) wakeups.push_back([at = deadline->at] { return process::sleep_until(at); });
    wakeups.push_back([&ctx] { return ctx.cancel.cancelled(); });
    wakeups.push_back([&detach, &detached] { return watch_detach(detach, detached); });
    auto woken = process::first_of(std::move(wakeups));
    co_await std::move(woken);
  }
  // From here on nothing more is read but in a cancellation's grace.
  if (end.kind != BashEnd::Kind::Cancelled) pump.stop();

  if (end.kind == BashEnd::Kind::Cancelled) {
    process::signal_process_group(pid, SIGTERM);
    // Whatever was left of the cap: the grace is 5 s, and the command's
    // cleanup traps are still heard in it.
    const auto grace_end = Clock::now() + kCancelGrace;
    std::vector<process::Wakeup> grace;
    grace.push_back([&] { return drain_and_wait(pump, child); });
    grace.push_back([grace_end] { return process::sleep_until(grace_end); });
    auto graced = process::first_of(std::move(grace));
    co_await std::move(graced);
    pump.stop();
  }
  auto reaped = kill_and_reap(pid, child);
  co_await std::move(reaped);
  capture.flush_staged(ctx.output);
  co_return end;
}

asio::awaitable<void> drive_into(std::optional<BashOutcome>& out, std::string command,
                                 std::optional<double> timeout_secs, OperationContext& ctx, OutputCapture& capture) {
  auto driven = drive(std::move(command), timeout_secs, ctx, capture);
  out.emplace(co_await std::move(driven));
}

}  // namespace

asio::awaitable<BashOutcome> run_command(std::string command, std::optional<double> timeout_secs,
                                         OperationContext& ctx, OutputCapture& capture) {
  // The waits of one command, and the cancellations among them, run on one
  // strand of their own: never two at once, whatever thread wakes them.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  std::optional<BashOutcome> out;
  auto body = drive_into(out, std::move(command), timeout_secs, ctx, capture);
  auto hop = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_await std::move(hop);
  co_return std::move(*out);
}

namespace {

OutputTailV1 tail_of(const OutputCapture& capture, OutputChannel c) {
  return OutputTailV1{std::get<ChannelTails>(capture.retention()).tail_text(c), capture.bytes_total(c)};
}

ProcBashResultV1 result_v1(const BashEnd& end, const OutputCapture& capture) {
  OutputTailV1 out = tail_of(capture, OutputChannel::Stdout);
  OutputTailV1 err = tail_of(capture, OutputChannel::Stderr);
  switch (end.kind) {
    case BashEnd::Kind::Exited: return ProcBashExitedV1{end.exit_code, std::move(out), std::move(err)};
    case BashEnd::Kind::TimedOut: return ProcBashTimedOutV1{end.after_secs, std::move(out), std::move(err)};
    case BashEnd::Kind::Cancelled: break;
  }
  return ProcBashCancelledV1{std::move(out), std::move(err)};
}

ProcBashResultV2 result_v2(const BashEnd& end, const OutputCapture& capture) {
  const auto& ring = std::get<FusedRing>(capture.retention());
  OutputRingV2 record;
  for (auto& [channel, text] : ring.segment_texts()) record.segments.push_back(OutputSegmentV2{channel, std::move(text)});
  record.stdout_total_bytes = ring.stdout_total();
  record.stderr_total_bytes = ring.stderr_total();
  record.truncated = ring.truncated();
  switch (end.kind) {
    case BashEnd::Kind::Exited: return ProcBashExitedV2{end.exit_code, std::move(record)};
    case BashEnd::Kind::TimedOut: return ProcBashTimedOutV2{end.after_secs, std::move(record)};
    case BashEnd::Kind::Cancelled: break;
  }
  return ProcBashCancelledV2{std::move(record)};
}

template <class Input, class RetentionKind, auto MakeResult>
asio::awaitable<Outcome> run_bash(nlohmann::json input, OperationContext ctx) {
  auto decoding = parse_input_anywhere<Input>(std::move(input), kProcBashName);
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return Err(std::move(decoded).error());
  if (ctx.cancel.is_cancelled()) co_return Err(cancelled_before_start(kProcBashName));
  Input in = std::move(decoded).value();
  std::optional<double> timeout;
  if (in.timeout_secs) timeout = in.timeout_secs->value;
  OutputCapture capture{Retention(RetentionKind{})};
  auto ran = run_command(std::move(in.command.value), timeout, ctx, capture);
  auto end = co_await std::move(ran);
  if (!end) co_return Err(std::move(end).error());
  co_return encode_result(kProcBashName, wire::encode(MakeResult(*end, capture)));
}

class ProcBashOperation final : public Operation {
 public:
  std::string_view name() const override { return kProcBashName; }
  uint32_t version() const override { return 1; }
  OperationSchema schema() const override {
    return operation_schema<ProcBashInputV1, ProcBashResultV1>(kProcBashName, 1);
  }
  bool needs_gateway_http() const override { return false; }
  asio::awaitable<Outcome> execute(nlohmann::json input, OperationContext ctx) const override {
    return run_bash<ProcBashInputV1, ChannelTails, result_v1>(std::move(input), std::move(ctx));
  }
};

class ProcBashOperationV2 final : public Operation {
 public:
  std::string_view name() const override { return kProcBashName; }
  uint32_t version() const override { return 2; }
  OperationSchema schema() const override {
    return operation_schema<ProcBashInputV2, ProcBashResultV2>(kProcBashName, 2);
  }
  bool needs_gateway_http() const override { return false; }
  asio::awaitable<Outcome> execute(nlohmann::json input, OperationContext ctx) const override {
    return run_bash<ProcBashInputV2, FusedRing, result_v2>(std::move(input), std::move(ctx));
  }
};

}  // namespace

std::unique_ptr<Operation> make_proc_bash_v1() { return std::make_unique<ProcBashOperation>(); }
std::unique_ptr<Operation> make_proc_bash_v2() { return std::make_unique<ProcBashOperationV2>(); }

}  // namespace zorv::ops
