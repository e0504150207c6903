// The HTTP client against a loopback server: 100 sequential POSTs per
// iteration, with 1 KiB and 1 MiB bodies, reported as requests per second.
//
// `http_bench --serve` only runs the server and prints "PORT <n>" until it
// gets SIGTERM or SIGINT, so that run.sh can time the curl command line
// against the same server; with ZORV_HTTP_BENCH_URL set the benchmarks post
// there instead of to a server of their own.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../packages/toolbox-ops/tests/gateway/test_http_server.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace zorv;
namespace asio = boost::asio;

constexpr int kRequests = 100;

httptest::TestHttpServer::Handler answer_ok() {
  return [](const httptest::ReceivedRequest&) { return httptest::Reply{.body = "ok"}; };
}

std::string target_url() {
  if (const char* url = std::getenv("ZORV_HTTP_BENCH_URL"); url != nullptr && *url != '\0') return url;
  static httptest::TestHttpServer server(answer_ok());
  return server.url("/post");
}

asio::awaitable<int> post_many(http::Client& client, std::string url, const std::string& body) {
  int ok = 0;
  for (int i = 0; i < kRequests; ++i) {
    http::Request req{.method = "POST",
                      .url = url,
                      .headers = {{"Content-Type", "application/octet-stream"}},
                      .body = body};
    auto res = co_await client.send(std::move(req));
    if (res.ok() && res->status == 200) ++ok;
  }
  co_return ok;
}

void BM_Post100(benchmark::State& state) {
  static rt::Runtime runtime(2);
  // A client of its own: proxy variables in the environment must not send
  // loopback traffic elsewhere.
  static http::Client client{http::ClientConfig{}};
  const std::string url = target_url();
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) {
    const int ok = runtime.block_on(post_many(client, url, body));
    if (ok != kRequests) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  state.SetBytesProcessed(state.iterations() * kRequests * state.range(0));
}
BENCHMARK(BM_Post100)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

int serve() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  httptest::TestHttpServer server(answer_ok());
  std::printf("PORT %u\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
  http::global_init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
