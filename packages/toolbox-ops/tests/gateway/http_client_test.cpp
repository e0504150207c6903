#include "http/client.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/strand.hpp"
#include "test_http_server.hpp"
#include "../test_support.hpp"

extern char** environ;

namespace zorv::http {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using httptest::pattern;
using httptest::ReceivedRequest;
using httptest::Reply;
using httptest::TestHttpServer;
using Clock = std::chrono::steady_clock;

rt::Runtime& runtime() {
  // As in main(): OpenSSL must be set up before any other thread exists.
  static rt::Runtime rt((global_init(), 2));
  return rt;
}

// Tests use clients of their own so that proxies or CA settings in the
// environment of whoever runs them cannot change the outcome. Each test runs
// twice: against a client on a thread of its own, and against one hosted on
// the runtime that also runs the test's coroutines, as the program's is.
bool g_hosted = false;

Client& client() {
  static Client own{ClientConfig{}};
  static Client hosted{ClientConfig{}, runtime().executor()};
  return g_hosted ? hosted : own;
}

class HttpClient : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_hosted = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Hosting, HttpClient, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnTheRuntime" : "OwnThread");
                         });

template <class T>
T run(asio::awaitable<T> a) {
  return runtime().block_on(std::move(a));
}

Result<Response, Error> send(Request req, const rt::CancellationToken* cancel = nullptr,
                             std::optional<uint64_t> max_body = std::nullopt) {
  return run(client().send(std::move(req), cancel, max_body));
}

// "/7". (Spelt out: g++ 12 warns falsely about "/" + std::to_string(n).)
std::string slash(int n) {
  std::string s = "/";
  s += std::to_string(n);
  return s;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::string repeated(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Time bounds are loose: CI machines can be busy. What they tell apart is a
// request ending at once from one that waits out a 10 s stall.
constexpr auto kPrompt = 5s;

// Polls `done` for up to kPrompt; the server sees a client going away only
// after the client has dropped the connection.
template <class F>
bool eventually(F done) {
  const auto deadline = Clock::now() + kPrompt;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The coroutine flavour, to act once a request is surely in flight.
asio::awaitable<void> until(std::function<bool()> done) {
  while (!done()) co_await rt::sleep_for(5ms);
}

TEST_P(HttpClient, RequestLineHeadersAndBodyArriveIntact) {
  TestHttpServer server([](const ReceivedRequest& r) {
    return Reply{
        .status = 201, .headers = {{"X-Reply", "yes"}}, .body = "got " + std::to_string(r.body.size())};
  });
  struct Case {
    std::string method;
    size_t size;
  };
  for (const Case& c : {Case{"POST", 1024}, Case{"POST", 1 << 20}, Case{"PUT", 1024}, Case{"GET", 0}}) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.size));
    Request req{.method = c.method,
                .url = server.url("/upload?part=1"),
                .headers = {{"Authorization", "Bearer t0ken"}, {"X-Empty", ""}},
                .body = pattern(c.size)};
    if (c.method != "GET") req.headers.push_back({"Content-Type", "application/octet-stream"});
    auto res = send(std::move(req));
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(find_header(res->headers, "x-reply"), "yes");
    EXPECT_EQ(res->body, "got " + std::to_string(c.size));

    const ReceivedRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/upload?part=1");
    EXPECT_EQ(got.body, pattern(c.size));
    EXPECT_EQ(got.header("Authorization"), "Bearer t0ken");
    EXPECT_EQ(got.header("X-Empty"), "");
    EXPECT_EQ(got.header("Expect"), std::nullopt);
    EXPECT_EQ(got.header("Accept-Encoding"), std::nullopt);
    EXPECT_EQ(got.header("Transfer-Encoding"), std::nullopt);
    if (c.method == "GET") {
      EXPECT_EQ(got.header("Content-Type"), std::nullopt);
    } else {
      EXPECT_EQ(got.header("Content-Length"), std::to_string(c.size));
      EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
    }
  }
}

TEST_P(HttpClient, BodyWithoutContentTypeGetsNoneAdded) {
  TestHttpServer server;
  auto res = send({.method = "POST", .url = server.url(), .body = "a=1"});
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(server.requests().back().header("Content-Type"), std::nullopt);
}

TEST_P(HttpClient, StatusPassesThroughAndRedirectsAreNotFollowed) {
  TestHttpServer server([](const ReceivedRequest& r) {
    const uint16_t status = static_cast<uint16_t>(std::stoi(r.target.substr(1)));
    Reply reply{.status = status, .body = "body of " + r.target};
    if (status == 302) reply.headers.push_back({"Location", "/200"});
    return reply;
  });
  for (const uint16_t status : {200, 404, 503, 302}) {
    auto res = send({.method = "GET", .url = server.url(slash(status))});
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, "body of /" + std::to_string(status));
  }
  EXPECT_EQ(server.requests().size(), 4u);  // the 302 was not followed
}

TEST_P(HttpClient, SequentialPostsReuseOneConnection) {
  TestHttpServer server;
  const std::string body = pattern(1024);
  const int ok = run([&]() -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 100; ++i) {
      Request req{.method = "POST", .url = server.url("/r"), .body = body};
      auto res = co_await client().send(std::move(req));
      if (res.ok() && res->status == 200) ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(ok, 100);
  EXPECT_EQ(server.requests().size(), 100u);
  EXPECT_EQ(server.connections(), 1u);
}

// Twenty slow requests on a two-thread runtime finish together (one after
// the other they would take 20 s): waiting for the network holds no Asio
// thread.
TEST_P(HttpClient, ConcurrentRequestsDoNotHoldRuntimeThreads) {
  TestHttpServer server([](const ReceivedRequest& r) { return Reply{.body = r.target, .delay = 1s}; });
  auto fetch = [&](int i) -> asio::awaitable<std::string> {
    Request req{.method = "GET", .url = server.url(slash(i))};
    auto res = co_await client().send(std::move(req));
    co_return res.ok() ? res->body : res.error().message;
  };
  std::vector<std::future<std::string>> pending;
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i)
    pending.push_back(asio::co_spawn(runtime().executor(), fetch(i), asio::use_future));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pending[i].get(), slash(i));
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST_P(HttpClient, PerRequestTimeoutFires) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply{.delay = 10s}; });
  const auto start = Clock::now();
  auto res = send({.method = "POST", .url = server.url("/slow?sig=s3cret"), .body = "x", .timeout = 300ms});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(res.ok());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, kPrompt);
  const std::string& m = res.error().message;
  EXPECT_TRUE(contains(m, "POST " + server.url("/slow") + ": ")) << m;
  EXPECT_TRUE(contains(m, "timed out")) << m;
  EXPECT_FALSE(contains(m, "s3cret")) << m;
  EXPECT_TRUE(eventually([&] { return server.closed_by_client() == 1; }));
}

TEST_P(HttpClient, ClosedPortFailsQuickly) {
  // Bound but never listening, and kept so that nobody else takes the port
  // meanwhile: connecting there is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  const auto start = Clock::now();
  auto res = send({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/", .timeout = 5s});
  ASSERT_FALSE(res.ok());
  EXPECT_LT(Clock::now() - start, kPrompt);  // well below the 15 s connect limit
  EXPECT_TRUE(contains(res.error().message, "connect")) << res.error().message;
  close(fd);
}

TEST_P(HttpClient, RunningOutOfDescriptorsIsNamedAndPasses) {
  // The sanitizer runtime checks an object's type through a pipe of its
  // own, which a process without descriptors cannot make: it then reports
  // every virtual call as undefined behaviour.
  if (zorv::testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizers' type checks need descriptors of their own";
  TestHttpServer server;
  // Served once first, so that the server's accept is parked in its
  // reactor: Linux takes a descriptor for an accept before it looks for a
  // connection, and one that fell in the shortage would end the server.
  ASSERT_TRUE(send({.method = "GET", .url = server.url("/warm")}).ok());
  const std::string kNamed = "Too many open files (os error 24)";
  // One that has not started yet cannot; once descriptors are free again
  // the same client starts and serves.
  Client fresh(ClientConfig{}, g_hosted ? std::optional(runtime().executor()) : std::nullopt);
  {
    zorv::testing::DescriptorsTaken exhausted;
    auto res = run(fresh.send({.method = "GET", .url = server.url("/a")}));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message.rfind("GET " + server.url("/a") + ": the HTTP client could not start: ", 0), 0u)
        << res.error().message;
    EXPECT_TRUE(contains(res.error().message, kNamed)) << res.error().message;
  }
  auto later = run(fresh.send({.method = "GET", .url = server.url("/a")}));
  ASSERT_TRUE(later.ok()) << later.error().message;

  // One that runs already cannot open a connection, and says why.
  {
    zorv::testing::DescriptorsTaken exhausted;
    auto res = run(fresh.send({.method = "GET", .url = "http://127.0.0.1:1/b"}));
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(contains(res.error().message, "cannot open a socket: " + kNamed)) << res.error().message;
  }
  // Nor look a name up: curl's lookup needs descriptors of its own, and the
  // name is never asked for.
  {
    zorv::testing::DescriptorsTaken exhausted;
    auto res = run(fresh.send({.method = "GET", .url = "http://lookup.zorv.invalid/b"}));
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(contains(res.error().message, "cannot start a name lookup: " + kNamed)) << res.error().message;
  }
  EXPECT_TRUE(run(fresh.send({.method = "GET", .url = server.url("/c")})).ok());
}

TEST_P(HttpClient, ErrorsNeverShowTheProxyPassword) {
  // Settings the client cannot use, each with a password; what the error
  // still says about them.
  struct Case {
    std::string proxy;
    std::string shown;
  };
  const Case cases[] = {
      {"http://user:pass SECRET@127.0.0.1:3128", "'http://127.0.0.1:3128'"},
      {"http://user:SECRET@127.0.0.1:99999", "'http://127.0.0.1:99999'"},
      {"foo://user:SECRET@127.0.0.1:3128", "'foo://127.0.0.1:3128'"},
      {"user:SECRET@127.0.0.1:99999", "'127.0.0.1:99999'"},
      {"http://us@er:pa@ss:SECRET@127.0.0.1:99999", "'http://127.0.0.1:99999'"},
      // So long that curl cuts its text part way through the password.
      {"http://user:" + repeated("SECRET", 50) + "@127.0.0.1:99999", "'http://)"},
  };
  for (const auto& c : cases) {
    ClientConfig config;
    config.proxy.http_proxy = c.proxy;
    Client proxied(config, g_hosted ? std::optional(runtime().executor()) : std::nullopt);
    auto res = run(proxied.send({.method = "GET", .url = "http://origin.zorv.invalid/a"}));
    ASSERT_FALSE(res.ok()) << c.proxy;
    EXPECT_FALSE(contains(res.error().message, "SECRET")) << res.error().message;
    EXPECT_TRUE(contains(res.error().message, "proxy")) << res.error().message;
    EXPECT_TRUE(contains(res.error().message, c.shown)) << res.error().message;
  }
}

TEST_P(HttpClient, FiredTokenAbortsTheTransfer) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply{.delay = 10s}; });
  rt::CancellationToken token;
  const auto start = Clock::now();
  auto res = run([&]() -> asio::awaitable<Result<Response, Error>> {
    auto fire_once_stalled = [&]() -> asio::awaitable<void> {
      co_await until([&] { return server.requests().size() == 1; });
      token.cancel();
    };
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, fire_once_stalled, asio::detached);
    Request req{.method = "POST", .url = server.url("/stall"), .body = "x"};
    co_return co_await client().send(std::move(req), &token);
  }());
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(contains(res.error().message, "cancelled")) << res.error().message;
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(eventually([&] { return server.closed_by_client() == 1; }));

  // Already fired: nothing goes out.
  auto again = send({.method = "GET", .url = server.url("/")}, &token);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_P(HttpClient, FiredTokenStopsAStalledBodySource) {
  TestHttpServer server;
  rt::CancellationToken token;
  auto calls = std::make_shared<std::atomic<int>>(0);
  Request::Stream stalls{.length = 1000,
                         .next_chunk = [calls]() -> asio::awaitable<std::optional<std::string>> {
                           if (++*calls > 1) co_await rt::sleep_for(10s);
                           co_return std::string(100, 'x');
                         }};
  const auto start = Clock::now();
  auto res = run([&]() -> asio::awaitable<Result<Response, Error>> {
    auto fire_once_stalled = [&]() -> asio::awaitable<void> {
      co_await until([&] { return calls->load() == 2 && server.connections() == 1; });
      token.cancel();
    };
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, fire_once_stalled, asio::detached);
    Request req{.method = "PUT", .url = server.url("/blob"), .body_stream = stalls};
    co_return co_await client().send(std::move(req), &token);
  }());
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(contains(res.error().message, "cancelled")) << res.error().message;
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_EQ(calls->load(), 2);
  EXPECT_TRUE(eventually([&] { return server.closed_by_client() == 1; }));
}

TEST_P(HttpClient, LosingAnOrRaceAbortsTheTransfer) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply{.delay = 10s}; });
  const auto start = Clock::now();
  const size_t winner = run([&]() -> asio::awaitable<size_t> {
    Request req{.method = "GET", .url = server.url("/stall")};
    auto race = rt::serialized(client().send(std::move(req)) || until([&] { return server.requests().size() == 1; }));
    auto r = co_await std::move(race);
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_TRUE(eventually([&] { return server.closed_by_client() == 1; }));
}

// At exit the runtime may go before a transfer ends. Its coroutines are then
// torn down, which must abort their transfers, and the worker must not wake
// anybody on the dead io_context afterwards (ASan builds see that).
TEST_P(HttpClient, RuntimeGoingAwayMidTransferAbortsIt) {
  TestHttpServer server([](const ReceivedRequest& r) {
    if (r.target == "/stall") return Reply{.delay = 10s};
    return Reply{.generated_body = 256ull << 20};
  });
  global_init();
  {
    rt::Runtime doomed(1);
    auto waiting = [&]() -> asio::awaitable<void> {
      Request req{.method = "GET", .url = server.url("/stall")};
      (void)co_await client().send(std::move(req));
    };
    auto reading = [&]() -> asio::awaitable<void> {
      Request req{.method = "GET", .url = server.url("/bulk")};
      auto opened = co_await client().open(std::move(req));
      if (opened.ok()) (void)co_await opened->next();
      co_await rt::sleep_for(1h);  // holds the response, unread
    };
    asio::co_spawn(doomed.executor(), waiting, asio::detached);
    asio::co_spawn(doomed.executor(), reading, asio::detached);
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 2 && server.body_bytes_written() > 0; }));
  }
  EXPECT_TRUE(eventually([&] { return server.closed_by_client() == 2; }));
}

TEST_P(HttpClient, ResponseBodyCap) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply{.generated_body = 10'000}; });
  {
    auto res = send({.method = "GET", .url = server.url()}, nullptr, 10'000);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->body, pattern(10'000));
  }
  {
    auto res = send({.method = "GET", .url = server.url()}, nullptr, 9'999);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(contains(res.error().message, "larger than 9999 bytes")) << res.error().message;
  }
  {
    // Streaming: what fits arrives, then the error.
    auto [delivered, error] = run([&]() -> asio::awaitable<std::pair<uint64_t, std::string>> {
      Request req{.method = "GET", .url = server.url()};
      auto opened = co_await client().open(std::move(req), nullptr, 4'000);
      if (!opened.ok()) co_return std::pair<uint64_t, std::string>{0, "open: " + opened.error().message};
      uint64_t n = 0;
      for (;;) {
        auto chunk = co_await opened->next();
        if (!chunk.ok()) co_return std::pair<uint64_t, std::string>{n, chunk.error().message};
        if (!*chunk) co_return std::pair<uint64_t, std::string>{n, "no error"};
        n += (*chunk)->size();
      }
    }());
    EXPECT_LE(delivered, 4'000u);
    EXPECT_TRUE(contains(error, "larger than 4000 bytes")) << error;
  }
}

TEST_P(HttpClient, StreamingResponseWithSlowConsumerDeliversEveryByte) {
  constexpr uint64_t kTotal = 96ull << 20;
  TestHttpServer server([](const ReceivedRequest&) {
    return Reply{.headers = {{"X-Kind", "bulk"}}, .generated_body = kTotal};
  });
  struct Seen {
    uint16_t status = 0;
    std::optional<std::string> kind;
    uint64_t written_while_stalled = 0;
    uint64_t total = 0;
    bool intact = true;
    bool ended = false;
    std::string error;
  };
  const Seen seen = run([&]() -> asio::awaitable<Seen> {
    Seen s;
    Request req{.method = "GET", .url = server.url("/bulk")};
    auto opened = co_await client().open(std::move(req));
    if (!opened.ok()) {
      s.error = opened.error().message;
      co_return s;
    }
    s.status = opened->status;
    if (auto k = find_header(opened->headers, "X-Kind")) s.kind = std::string(*k);
    for (int i = 0;; ++i) {
      auto chunk = co_await opened->next();
      if (!chunk.ok()) {
        s.error = chunk.error().message;
        break;
      }
      if (!*chunk) {
        s.ended = true;
        break;
      }
      const std::string& c = **chunk;
      for (size_t j = 0; j < c.size() && s.intact; ++j)
        s.intact = c[j] == httptest::pattern_byte(s.total + j);
      s.total += c.size();
      if (i == 0) {
        co_await rt::sleep_for(300ms);
        s.written_while_stalled = server.body_bytes_written();
      } else if (i % 16 == 0) {
        co_await rt::sleep_for(1ms);
      }
    }
    co_return s;
  }());
  ASSERT_EQ(seen.error, "");
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.kind, "bulk");
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.total, kTotal);
  EXPECT_TRUE(seen.intact);
  // Without back-pressure the whole body would be in memory by then.
  EXPECT_LT(seen.written_while_stalled, kTotal / 2);
}

// A body produced piece by piece, with pauses, as an upload reading a file.
Request::Stream chunked_source(std::optional<uint64_t> declared, std::vector<size_t> sizes) {
  auto state = std::make_shared<std::pair<std::vector<size_t>, uint64_t>>(std::move(sizes), 0);
  return Request::Stream{.length = declared,
                         .next_chunk = [state]() -> asio::awaitable<std::optional<std::string>> {
                           auto& [left, offset] = *state;
                           if (left.empty()) co_return std::nullopt;
                           const size_t n = left.front();
                           left.erase(left.begin());
                           if (left.size() % 64 == 0) co_await rt::sleep_for(1ms);
                           std::string chunk = pattern(n, offset);
                           offset += n;
                           co_return chunk;
                         }};
}

TEST_P(HttpClient, StreamedRequestBodyArrivesExactly) {
  TestHttpServer server;
  constexpr uint64_t kLength = (3 << 20) + 5;
  std::vector<size_t> sizes(kLength / 7919, 7919);
  sizes.push_back(kLength % 7919);
  // With a declared length the body is framed by Content-Length; without one
  // it goes out in HTTP/1.1 chunks, ending where the source ends.
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "unknown length");
    const std::optional<uint64_t> length = declared ? std::optional<uint64_t>(kLength) : std::nullopt;
    auto res = send({.method = "PUT", .url = server.url("/blob"), .body_stream = chunked_source(length, sizes)});
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->status, 200);
    const ReceivedRequest got = server.requests().back();
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.header("Content-Length"), declared ? std::optional(std::to_string(kLength)) : std::nullopt);
    EXPECT_EQ(got.chunked, !declared);
    // Fetched ahead of curl, the pieces still go out one by one: no chunk
    // on the wire is larger than the source's pieces.
    if (!declared) { EXPECT_LE(got.largest_chunk, 7919u); }
    EXPECT_EQ(got.header("Expect"), std::nullopt);
    EXPECT_EQ(got.body.size(), kLength);
    EXPECT_TRUE(got.body == pattern(kLength));
  }
  // An unknown-length source that ends at once sends an empty body.
  auto empty = send({.method = "PUT", .url = server.url("/blob"), .body_stream = chunked_source(std::nullopt, {})});
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(server.requests().back().chunked);
  EXPECT_EQ(server.requests().back().body, "");
}

TEST_P(HttpClient, StreamedBodyNotMatchingItsLengthFails) {
  TestHttpServer server;
  struct Case {
    uint64_t declared;
    std::vector<size_t> sizes;
    std::string expected;
  };
  const Case cases[] = {
      {100'000, {50'000}, "request body ended after 50000 of its 100000 bytes"},
      {100, {150}, "request body longer than its declared 100 bytes"},
      {100'000, {60'000, 60'000}, "request body longer than its declared 100000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto res = send(
        {.method = "POST", .url = server.url("/blob"), .body_stream = chunked_source(c.declared, c.sizes)});
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(contains(res.error().message, c.expected)) << res.error().message;
  }
  // None of them reached the handler as a complete request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_P(HttpClient, InvalidRequestsFailBeforeAnythingIsSent) {
  TestHttpServer server;
  const Request cases[] = {
      {.method = "DELETE", .url = server.url()},
      {.method = "GET", .url = server.url(), .body = "x"},
      {.method = "GET", .url = server.url(), .headers = {{"X-Evil", "a\r\nInjected: 1"}}},
  };
  for (const Request& r : cases) {
    auto res = send(r);
    EXPECT_FALSE(res.ok()) << r.method;
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST_P(HttpClient, RequestsGoThroughTheConfiguredProxy) {
  TestHttpServer server;  // acting as both the proxy and an origin
  ClientConfig config;
  config.proxy.http_proxy = server.url();
  config.proxy.no_proxy = "127.0.0.1";
  Client proxied(config);

  auto via_proxy = run(proxied.send({.method = "GET", .url = "http://origin.zorv.invalid/a?b=1"}));
  ASSERT_TRUE(via_proxy.ok()) << via_proxy.error().message;
  auto direct = run(proxied.send({.method = "GET", .url = server.url("/direct")}));
  ASSERT_TRUE(direct.ok()) << direct.error().message;

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "http://origin.zorv.invalid/a?b=1");
  EXPECT_EQ(got[1].target, "/direct");
}

// --- Proxy choice, as a pure function ---------------------------------------

TEST(HttpProxy, LowerCaseVariablesWinAndEmptyMeansUnset) {
  const std::map<std::string, std::string> vars = {
      {"https_proxy", "http://lower-https:1"},
      {"HTTPS_PROXY", "http://upper-https:1"},
      {"http_proxy", ""},
      {"HTTP_PROXY", "http://upper-http:1"},
      {"ALL_PROXY", "socks5://upper-all:1"},
      {"NO_PROXY", "internal"},
  };
  const ProxyEnv env = ProxyEnv::read([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(env.https_proxy, "http://lower-https:1");
  EXPECT_EQ(env.http_proxy, "http://upper-http:1");
  EXPECT_EQ(env.all_proxy, "socks5://upper-all:1");
  EXPECT_EQ(env.no_proxy, "internal");
}

TEST(HttpProxy, ChoiceByScheme) {
  const ProxyEnv all{.https_proxy = "http://s:1", .http_proxy = "http://p:1", .all_proxy = "http://a:1"};
  const ProxyEnv only_all{.all_proxy = "http://a:1"};
  const ProxyEnv only_https{.https_proxy = "http://s:1"};
  struct Case {
    const ProxyEnv& env;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {all, "https://api.example.com/x", "http://s:1"},
      {all, "http://api.example.com/x", "http://p:1"},
      {all, "HTTP://api.example.com/x", "http://p:1"},
      {only_all, "https://api.example.com/", "http://a:1"},
      {only_all, "http://api.example.com/", "http://a:1"},
      {only_https, "http://api.example.com/", ""},
      {only_https, "https://api.example.com/", "http://s:1"},
      {ProxyEnv{}, "https://api.example.com/", ""},
      {all, "not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(proxy_for_url(c.env, c.url), c.expected) << c.url;
}

TEST(HttpProxy, NoProxyExemptsListedHosts) {
  struct Case {
    std::string no_proxy;
    std::string url;
    bool direct;
  };
  const Case cases[] = {
      {"*", "https://anything.example/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://api.EXAMPLE.com/", true},
      {"example.com", "https://badexample.com/", false},
      {".example.com", "https://api.example.com/", true},
      {"*.example.com", "https://example.com/", true},
      {"other.org, example.com", "https://a.example.com/", true},
      {"other.org example.com", "https://a.example.com/", true},
      {"other.org", "https://example.com/", false},
      {"127.0.0.1", "http://127.0.0.1:8080/", true},
      {"127.0.0.1", "http://127.0.0.2/", false},
      {"10.0.0.0/8", "http://10.20.30.40/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"10.0.0.0/8", "http://ten.example/", false},
      {"::1", "http://[::1]:80/", true},
      {"[::1]", "http://[::1]/", true},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"fd00::/8", "http://[fe80::1]/", false},
      {"", "https://example.com/", false},
      {"*.", "https://example.com/", false},
  };
  const ProxyEnv base{.https_proxy = "http://s:1", .http_proxy = "http://p:1"};
  for (const Case& c : cases) {
    ProxyEnv env = base;
    env.no_proxy = c.no_proxy;
    const std::string got = proxy_for_url(env, c.url);
    EXPECT_EQ(got.empty(), c.direct) << "no_proxy=\"" << c.no_proxy << "\" url=" << c.url;
  }
}

// --- TLS against a throwaway CA -------------------------------------------

bool sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

// `openssl s_server` on an ephemeral port, killed when this goes away.
class TlsServer {
 public:
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string c = cert.string(), k = key.string();
    const char* argv[] = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                          c.c_str(), "-key",     k.c_str(), "-www",        nullptr};
    const int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return;
    }
    // "ACCEPT 127.0.0.1:PORT" once it listens; give up after a few seconds.
    out_ = out[0];
    std::string seen;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      const size_t at = seen.find("ACCEPT");
      const size_t eol = at == std::string::npos ? at : seen.find('\n', at);
      if (eol != std::string::npos) {
        const std::string line = seen.substr(at, eol - at);
        port_ = static_cast<uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
        break;
      }
    }
  }
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int out_ = -1;
};

// A throwaway CA (ca.crt) and a certificate it signed for 127.0.0.1
// (server.crt, server.key), in a scratch directory removed at the end.
class ThrowawayCa {
 public:
  ThrowawayCa() {
    char tmpl[] = "/tmp/zorv-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    made = sh("cd " + dir.string() +
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
              " -out ca.crt -days 1 -subj /CN=zorv-test-ca"
              " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
              " -out server.csr -subj /CN=localhost"
              " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
              " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
              " -out server.crt -days 1 -extfile ext.cnf");
  }
  ~ThrowawayCa() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  bool made = false;
};

// A throwaway CA and `openssl s_server` serving its certificate, for each
// test; a test without the openssl command is skipped.
class HttpClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sh("openssl version")) GTEST_SKIP() << "openssl command not found";
    ASSERT_TRUE(ca.made);
    tls.emplace(ca.dir / "server.crt", ca.dir / "server.key");
    ASSERT_NE(tls->port(), 0) << "openssl s_server did not start";
    url = "https://127.0.0.1:" + std::to_string(tls->port()) + "/";
  }
  const ThrowawayCa ca;
  std::optional<TlsServer> tls;
  std::string url;
};

TEST_F(HttpClientTls, VerifiesAgainstTheRootsFromSslCertFile) {
  const std::filesystem::path& dir = ca.dir;
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved_value = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("SSL_CERT_FILE", (dir / "ca.crt").c_str(), 1);
  ClientConfig trusting = ClientConfig::from_environment();
  if (saved_value)
    setenv("SSL_CERT_FILE", saved_value->c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  trusting.proxy = {};
  EXPECT_EQ(trusting.ca_file, (dir / "ca.crt").string());

  Client with_ca(trusting);
  auto ok = run(with_ca.send({.method = "GET", .url = url, .timeout = 5s}));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);

  auto refused = send({.method = "GET", .url = url, .timeout = 5s});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(contains(refused.error().message, "certificate")) << refused.error().message;
}

// Holds every thread of the blocking pool, and a job in its queue, until
// let go: work given to the pool meanwhile waits in the queue.
class HeldPool {
 public:
  HeldPool() : limit_before_(rt::detail::limit_blocking_pool(2)) {
    const std::shared_future<void> gate = gate_.get_future().share();
    const size_t holders = std::max<size_t>(rt::detail::blocking_pool_threads(), 2) + 1;
    for (size_t i = 0; i < holders; ++i) rt::detach_blocking([gate] { gate.wait(); });
  }
  ~HeldPool() {
    let_go();
    rt::detail::limit_blocking_pool(limit_before_);
  }
  void let_go() {
    if (!let_go_) gate_.set_value();
    let_go_ = true;
  }

 private:
  std::size_t limit_before_;
  std::promise<void> gate_;
  bool let_go_ = false;
};

// A request that finds the first read of its trusted certificates waiting
// behind a busy pool waits for it only within its own time limit and until
// its token fires, as it would wait for a connection.
TEST_F(HttpClientTls, AFirstReadOfTheTrustedCertificatesIsWaitedForAsConnectingIs) {
  // Sources of its own: no other test has had them read.
  Client with_ca(ClientConfig{.proxy = {}, .ca_file = (ca.dir / "ca.crt").string(), .ca_path = ca.dir.string()});

  HeldPool held;
  const auto asked = Clock::now();
  auto late = run(with_ca.send({.method = "GET", .url = url, .timeout = 300ms}));
  const auto took = Clock::now() - asked;
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "GET " + url + ": the trusted certificates were not read within 300 ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);

  rt::CancellationToken cancel;
  cancel.cancel();
  auto cancelled = run(with_ca.send({.method = "GET", .url = url, .timeout = 60s}, &cancel));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, "GET " + url + ": request cancelled");

  held.let_go();
  auto ok = run(with_ca.send({.method = "GET", .url = url, .timeout = 30s}));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
}

// `cert` as a verification against `store` alone judges it: X509_V_OK or
// why not; -1 when it cannot be read.
int verify_error(X509_STORE* store, const std::filesystem::path& cert) {
  FILE* f = std::fopen(cert.c_str(), "r");
  X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  if (x == nullptr) return -1;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, x, nullptr);
  const int err = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_free(x);
  return err;
}

// The client's connections take partial chains (a trusted intermediate is
// an anchor), on their own contexts: the store they were handed, which the
// gateway session verifies against too, stays as it was read.
TEST_F(HttpClientTls, LeavesTheTrustedCertificatesAsTheyWereRead) {
  // Trusted beside the CA: a certificate whose own issuer is not.
  ASSERT_TRUE(sh("cd " + ca.dir.string() +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other-ca.key"
                 " -out other-ca.crt -days 1 -subj /CN=zorv-other-ca"
                 " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key"
                 " -out other.csr -subj /CN=zorv-other"
                 " && openssl x509 -req -in other.csr -CA other-ca.crt -CAkey other-ca.key -CAcreateserial"
                 " -out other.crt -days 1 && cat ca.crt other.crt > trusted.pem"));
  // Sources of their own: no other test has had them read.
  const ClientConfig config{.proxy = {}, .ca_file = (ca.dir / "trusted.pem").string(), .ca_path = ca.dir.string()};
  Client client(config);
  auto ok = run(client.send({.method = "GET", .url = url, .timeout = 30s}));
  ASSERT_TRUE(ok.ok()) << ok.error().message;

  const TrustStore store = current_trust_store(TrustSources::defaults(config.ca_file, config.ca_path));
  ASSERT_TRUE(store);
  EXPECT_EQ(verify_error(store.get(), ca.dir / "server.crt"), X509_V_OK);
  EXPECT_EQ(verify_error(store.get(), ca.dir / "other.crt"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

// Each connection curl makes verifies against the store handed to it as
// curl sets its context up, not against one an earlier connection had:
// curl sets up the context's own store after that, and keeps the first it
// set up for later connections. A store read again after a certificate was
// removed must not trust it.
TEST_F(HttpClientTls, EachConnectionVerifiesAgainstTheStoreItIsHanded) {
  const TrustStore trusting = read_trust_store({(ca.dir / "ca.crt").string(), {}});
  const TrustStore empty = read_trust_store({(ca.dir / "none.pem").string(), {}});

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(easy);
  auto connect = [&](const TrustStore& store) {
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
    // A new connection each time, and no session resumed (a resumed one is
    // not verified again).
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &store);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* ctx, void* data) {
      use_trust_store(static_cast<SSL_CTX*>(ctx), *static_cast<const TrustStore*>(data));
      return CURLE_OK;
    });
    return curl_easy_perform(e);
  };
  EXPECT_EQ(connect(trusting), CURLE_OK);
  EXPECT_EQ(connect(empty), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(connect(trusting), CURLE_OK);
}

TEST(HttpReasonPhrase, CanonicalTable) {
  const std::pair<uint16_t, std::string_view> cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non Authoritative Information"},
      {207, "Multi-Status"},
      {226, "IM Used"},
      {302, "Found"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {418, "I'm a teapot"},
      {451, "Unavailable For Legal Reasons"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      {0, "<unknown status code>"},
      {306, "<unknown status code>"},
      {509, "<unknown status code>"},
      {999, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace zorv::http
