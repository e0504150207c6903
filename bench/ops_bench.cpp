// What the runner costs around an operation body: decode, cancellation
// check, hand-off to the blocking pool, encode and the way back, for a body
// that does nothing, compared with calling the body directly.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "operations/operation.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace w = zorv::wire;
using zorv::ops::OperationContext;
using zorv::ops::OperationError;

struct NopInput {
  std::string path;
};
const w::Record<NopInput>& describe(w::tag_t<NopInput>) {
  static const auto d = w::Record<NopInput>("NopInput").field(&NopInput::path, "path", w::required);
  return d;
}
struct NopDone {
  std::string path;
};
const w::Record<NopDone>& describe(w::tag_t<NopDone>) {
  static const auto d = w::Record<NopDone>("NopDone").field(&NopDone::path, "path", w::required);
  return d;
}
struct NopResult : std::variant<NopDone> {
  using Base = std::variant<NopDone>;
  using Base::Base;
  NopResult() : Base(NopDone{}) {}
};
const w::Union<NopResult>& describe(w::tag_t<NopResult>) {
  static const auto d = w::Union<NopResult>("NopResult", "variant").alt<NopDone>("ok", "Ok");
  return d;
}

struct Nop {
  static constexpr std::string_view name = "bench.nop";
  using Input = NopInput;
  using Output = NopResult;
  static zorv::Result<Output, OperationError> run(Input in, OperationContext&) { return NopResult(NopDone{std::move(in.path)}); }
};

OperationContext context() {
  return OperationContext{"/tmp", std::nullopt, std::nullopt,
                          zorv::ops::OutputSink(zorv::ops::SessionFrames(), "bench"), zorv::ops::DetachSignal(),
                          zorv::rt::CancellationToken()};
}

const nlohmann::json kInput = {{"path", "src/main.cpp"}};

// The body alone, with the same decode and encode the runner does.
void BM_BodyDirect(benchmark::State& state) {
  for (auto _ : state) {
    auto in = zorv::ops::parse_input<NopInput>(kInput, Nop::name);
    auto ctx = context();
    auto out = Nop::run(std::move(*in), ctx);
    benchmark::DoNotOptimize(w::encode(*out));
  }
}
BENCHMARK(BM_BodyDirect);

// `callers` coroutines, each running 100 invocations one after the other
// through run_blocking; reports invocations per second. Batching keeps the
// harness's own hand-off into the runtime out of the figure.
void BM_RunBlocking(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  constexpr int kPerCaller = 100;
  zorv::rt::Runtime runtime(4);
  for (auto _ : state) {
    runtime.block_on([&]() -> asio::awaitable<void> {
      std::atomic<int> left = callers;
      zorv::rt::CancellationToken done;
      for (int i = 0; i < callers; ++i) {
        asio::co_spawn(
            runtime.executor(),
            [&]() -> asio::awaitable<void> {
              for (int n = 0; n < kPerCaller; ++n) {
                auto out = co_await zorv::ops::run_blocking<Nop>(kInput, context());
                benchmark::DoNotOptimize(out);
              }
              if (--left == 0) done.cancel();
            },
            asio::detached);
      }
      co_await done.cancelled();
    }());
  }
  state.SetItemsProcessed(state.iterations() * callers * kPerCaller);
}
BENCHMARK(BM_RunBlocking)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
