// What proc.bash costs around the command it runs, measured in the same
// run as the command without it:
// - a command that does nothing (`true`): the operation end to end in
//   process, against spawning and waiting for `bash -c true` bare;
// - a command that prints fast (`yes | head -c 1G`): the output pump with
//   every frame taken off the queue as it comes, and with a gateway that
//   reads nothing (frames dropped), against the same pipeline into
//   /dev/null. The peak RSS growth shows that memory stays flat.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "operations/operation.hpp"
#include "process/command.hpp"
#include "process/proc_bash.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace zorv;

rt::Runtime& runtime() {
  static rt::Runtime r{4};
  return r;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

ops::OperationContext context(ops::OutputSink sink) {
  return ops::OperationContext{"/tmp", std::nullopt, std::nullopt, std::move(sink), ops::DetachSignal(),
                               rt::CancellationToken()};
}

// Takes every frame off the queue until it closes, counting the bytes.
asio::awaitable<void> drain(rt::Receiver<std::string> rx, std::atomic<uint64_t>* bytes) {
  while (auto frame = co_await rx.recv()) bytes->fetch_add(frame->size(), std::memory_order_relaxed);
}

void run_bash(const std::string& command, ops::OutputSink sink) {
  auto op = ops::make_proc_bash_v2();
  auto outcome = runtime().block_on(op->execute(nlohmann::json{{"command", command}}, context(std::move(sink))));
  if (!outcome || (*outcome)["variant"] != "exited") throw std::runtime_error("proc.bash did not exit");
}

void BM_ProcBashTrue(benchmark::State& state) {
  auto [tx, rx] = rt::make_channel<std::string>(64);
  for (auto _ : state) run_bash("true", ops::OutputSink(tx, "bench"));
}
BENCHMARK(BM_ProcBashTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareBashTrue(benchmark::State& state) {
  for (auto _ : state) {
    process::Command cmd("bash");
    cmd.arg("-c").arg("true");
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error().text());
    auto status = runtime().block_on(child->wait());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BareBashTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr uint64_t kGiB = uint64_t{1} << 30;

void BM_PumpYes1GFramesFlowing(benchmark::State& state) {
  std::atomic<uint64_t> frame_bytes{0};
  const long rss0 = peak_rss_kib();
  for (auto _ : state) {
    auto [tx, rx] = rt::make_channel<std::string>(64);
    asio::co_spawn(runtime().executor(), drain(std::move(rx), &frame_bytes), asio::detached);
    run_bash("yes | head -c 1G", ops::OutputSink(tx, "bench"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
  state.counters["frame_MiB"] = static_cast<double>(frame_bytes.load()) / (1 << 20) / state.iterations();
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss0) / 1024;
}
BENCHMARK(BM_PumpYes1GFramesFlowing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PumpYes1GGatewayStalled(benchmark::State& state) {
  const long rss0 = peak_rss_kib();
  for (auto _ : state) {
    // Nobody reads: after 64 frames every further one is dropped.
    auto [tx, rx] = rt::make_channel<std::string>(64);
    run_bash("yes | head -c 1G", ops::OutputSink(tx, "bench"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss0) / 1024;
}
BENCHMARK(BM_PumpYes1GGatewayStalled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ShellYes1GToDevNull(benchmark::State& state) {
  for (auto _ : state) {
    process::Command cmd("bash");
    cmd.arg("-c").arg("yes | head -c 1G > /dev/null");
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error().text());
    auto status = runtime().block_on(child->wait());
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_ShellYes1GToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
