/*
 * Exercises the transfer request helpers against a local test HTTP server: byte downloads with a
 * size cap, downloads into a file, uploads, and cancellable sends. Each test builds a server from
 * a handler such as sized_or_status, runs one helper's coroutine to completion with run and
 * client, then checks both the returned Result or TransferError and what the server recorded
 * (requests, connections, client-side closes). TempDir and slurp supply scratch files for the
 * file-writing cases, and eventually polls server-side state that changes on another thread.
 * NoPoolThreads limits the blocking pool so that each step of a file download can be made to fail
 * in turn.
 */
#include "transfer/requests.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "../test_support.hpp"
#include "http/answer_body.hpp"
#include "runtime/sleep.hpp"
#include "text/text.hpp"
#include "test_http_server.hpp"
#include "transfer_support.hpp"

namespace zorv::transfer {
namespace {

using namespace std::chrono_literals;
using httptest::pattern;
using httptest::ReceivedRequest;
using httptest::Reply;
using httptest::TestHttpServer;

using legtest::client;
using legtest::run;

// Polls every 10 ms for up to 5 s, then checks once more, so a condition that turns true right at
// the deadline still counts.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A fresh directory made by mkdtemp under the system temp path; it is removed with everything in
// it when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-legs-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Serves GET /{n} with n pattern bytes, and /status/{code} with that code
// and a body naming it.
Reply sized_or_status(const ReceivedRequest& r) {
  // For "/status/404", substr(8) is "404". The body carries a raw 0xFF byte so the refused-status
  // test can see it quoted as U+FFFD.
  if (r.target.starts_with("/status/")) {
    const auto code = static_cast<uint16_t>(std::stoi(r.target.substr(8)));
    return Reply{.status = code, .body = "refused \xFF " + r.target.substr(8)};
  }
  // For "/10", substr(1) is "10", giving 10 pattern bytes.
  return Reply{.body = pattern(std::stoull(r.target.substr(1)))};
}

TEST(TransferDownloadBytes, CapBoundaryEmptyBodyAndHeaders) {
  TestHttpServer server(sized_or_status);
  struct Case {
    uint64_t size;
    uint64_t cap;
    bool ok;
  };
  // A body exactly at the cap passes, one byte over fails, and an empty body passes. For 200000
  // under 100000, read need only be past the cap: reading may stop before the whole body.
  for (const Case& c : {Case{10, 10, true}, Case{11, 10, false}, Case{0, 10, true}, Case{200'000, 100'000, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + " under " + std::to_string(c.cap));
    auto got = run(download_bytes(server.url('/' + std::to_string(c.size)), "tok", "", c.cap, client()));
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, pattern(c.size));
      continue;
    }
    ASSERT_FALSE(got.ok());
    const auto* e = got.error().get_if<TransferError::DownloadTooLarge>();
    ASSERT_NE(e, nullptr) << got.error().message();
    EXPECT_EQ(e->cap, c.cap);
    EXPECT_GT(e->read, c.cap);
    EXPECT_LE(e->read, c.size);
  }
  // Headers are checked on the first request only. The empty instance id given to download_bytes
  // must still arrive as an empty header.
  const ReceivedRequest seen = server.requests().front();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  // Sent although empty, not dropped.
  EXPECT_EQ(seen.header("fly-force-instance-id"), "");
}

TEST(TransferDownloadBytes, RefusedStatusCarriesTheWholeBodyAsText) {
  TestHttpServer server(sized_or_status);
  // 302 is treated as a refusal like the others; the request count below shows it was not
  // followed.
  for (const uint16_t code : {404, 302, 500}) {
    auto got = run(download_bytes(server.url("/status/" + std::to_string(code)), "t", "i", 100, client()));
    ASSERT_FALSE(got.ok());
    const auto* e = got.error().get_if<TransferError::HttpStatus>();
    ASSERT_NE(e, nullptr) << got.error().message();
    EXPECT_EQ(e->what, "Download");
    EXPECT_EQ(e->status, code);
    EXPECT_EQ(e->body, "refused \xEF\xBF\xBD " + std::to_string(code));
  }
  EXPECT_EQ(server.requests().size(), 3u);  // the 302 led nowhere
}

// A refusal's body is only quoted: its head is read and the rest dropped
// with the connection, so neither a huge nor an endless body is waited for
// or held, whether it answers a download or an upload.
TEST(TransferRefusedStatus, OnlyTheHeadOfTheBodyIsReadAndQuoted) {
  TestHttpServer server([](const ReceivedRequest& r) {
    // GET is the download and any other method the upload, so each gets its own refusal code.
    const auto code = static_cast<uint16_t>(r.method == "GET" ? 404 : 507);
    if (r.target == "/endless") return Reply{.status = code, .endless = true};
    if (r.target == "/huge") return Reply{.status = code, .generated_body = 30 << 20};
    return Reply{.status = code, .body = std::string(http::kQuotedBodyBytes, 'e')};
  });
  // For the endless and 30 << 20 (31457280) byte bodies, only a quoted head followed by a marker
  // is expected. A body of exactly kQuotedBodyBytes is quoted whole, with no marker.
  const std::string head = text::lossy_utf8(pattern(http::kQuotedBodyBytes));
  const struct {
    const char* path;
    std::string body;
  } cases[] = {
      {"/endless", head + "\u2026 [cut: more than 4096 bytes]"},
      {"/huge", head + "\u2026 [cut: 31457280 bytes in all]"},
      {"/exact", std::string(http::kQuotedBodyBytes, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    auto down = run(download_bytes(server.url(c.path), "t", "i", 100, client()));
    auto up = run(upload_bytes(server.url(c.path), "t", "i", "payload", "application/octet-stream", client()));
    // Both calls finishing within 20 s shows that neither the endless nor the huge body was read
    // through.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(down.ok());
    ASSERT_FALSE(up.ok());
    for (const TransferError* err : {&down.error(), &up.error()}) {
      const auto* e = err->get_if<TransferError::HttpStatus>();
      ASSERT_NE(e, nullptr) << err->message();
      EXPECT_EQ(e->body, c.body);
    }
  }
  // Both unfinished endless answers were dropped, not read to an end.
  EXPECT_TRUE(eventually([&] { return server.closed_by_client() >= 2; }));
}

TEST(TransferDownloadBytes, BadHeaderValueSendsNothing) {
  TestHttpServer server(sized_or_status);
  // The newline in the token makes the header invalid, so the request is refused before any
  // connection is made.
  auto got = run(download_bytes(server.url("/1"), "a\nb", "i", 100, client()));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is<TransferError::InvalidHeader>());
  EXPECT_EQ(server.connections(), 0u);
}

// Opens the GET itself and passes the open response to download_to_file. A failure to open is
// wrapped as a TransferError::Http.
asio::awaitable<Result<uint64_t, TransferError>> fetch_to_file(std::string url, std::string path, uint64_t cap) {
  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  auto opened = co_await client().open(std::move(req));
  if (!opened) co_return Err(TransferError(TransferError::Http{opened.error()}));
  co_return co_await download_to_file(*opened, path, cap);
}

TEST(TransferDownloadToFile, WritesTruncatesAndStopsAtTheCap) {
  TestHttpServer server(sized_or_status);
  TempDir dir;
  const std::string path = dir.file("out.bin");
  struct Case {
    uint64_t size;
    uint64_t cap;
    bool ok;
  };
  // Each case starts from a longer file, executable, which must be
  // truncated and keep its mode.
  for (const Case& c : {Case{3 << 20, 3 << 20, true}, Case{0, 10, true}, Case{5, 10, true},
                        Case{(3 << 20) + 1, 3 << 20, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + " under " + std::to_string(c.cap));
    { std::ofstream(path, std::ios::binary) << std::string(4 << 20, 'x'); }
    ::chmod(path.c_str(), 0750);
    auto got = run(fetch_to_file(server.url("/" + std::to_string(c.size)), path, c.cap));
    const std::string on_disk = slurp(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.size);
      EXPECT_TRUE(on_disk == pattern(c.size));
      continue;
    }
    ASSERT_FALSE(got.ok());
    const auto* e = got.error().get_if<TransferError::DownloadTooLarge>();
    ASSERT_NE(e, nullptr) << got.error().message();
    // On failure, whatever was kept must be a prefix of the body and no longer than the cap.
    EXPECT_GT(e->read, c.cap);
    // Never more than the cap on disk, and what is there is the body's start.
    EXPECT_LE(on_disk.size(), c.cap);
    EXPECT_TRUE(on_disk == pattern(on_disk.size()));
  }
}

TEST(TransferDownloadToFile, NewFileGetsTheUmaskModeAndCreateFailureNamesThePath) {
  TestHttpServer server(sized_or_status);
  TempDir dir;
  // With umask 022, a new file is expected at 0666 & ~022 = 0644.
  const mode_t old = ::umask(022);
  auto got = run(fetch_to_file(server.url("/3"), dir.file("new"), 10));
  ::umask(old);
  ASSERT_TRUE(got.ok()) << got.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The missing parent directories make the create fail with ENOENT, and the path appears in the
  // message.
  const std::string missing = dir.file("no/such/dir");
  auto failed = run(fetch_to_file(server.url("/3"), missing, 10));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "Failed to create '" + missing + "': No such file or directory (os error 2)");
}

// The open, each write and the close run on the blocking pool: one that
// cannot run (no thread to be had) fails the download as that task's
// failure, which blames no file.
TEST(TransferDownloadToFile, AStepThatCannotRunIsTheTasksFailure) {
  TestHttpServer server(sized_or_status);
  TempDir dir;
  const std::string path = dir.file("out.bin");
  // Each round allows one more pool task before refusals start, until the download succeeds. Every
  // earlier round must fail as TaskPanicked, and the bound of 10 stops a loop that never succeeds.
  size_t ran = 0;  // tasks the pool runs before it refuses
  for (;; ++ran) {
    SCOPED_TRACE(std::to_string(ran) + " tasks run");
    ASSERT_LT(ran, 10u) << "never downloaded";
    std::optional<Result<uint64_t, TransferError>> got;
    {
      // The limit lasts only for this scope, so it is lifted before the result is checked.
      zorv::testing::NoPoolThreads no_threads(ran);
      got.emplace(run(fetch_to_file(server.url("/3"), path, 10)));
    }
    if (got->ok()) break;
    EXPECT_TRUE(got->error().is<TransferError::TaskPanicked>()) << got->error().message();
    EXPECT_TRUE(zorv::testing::names_no_thread(got->error().message(), "Background task panicked: "))
        << got->error().message();
  }
  // The open, the write of the one chunk, the close.
  EXPECT_GE(ran, 3u);
  EXPECT_EQ(slurp(path), pattern(3));
}

TEST(TransferFinishUpload, SuccessIsExactly2xx) {
  TestHttpServer server([](const ReceivedRequest& r) {
    return Reply{.status = static_cast<uint16_t>(std::stoi(r.target.substr(1))), .body = "why " + r.target};
  });
  // The codes straddle both edges of 2xx: 299 succeeds, while 300 and 304 do not. A 304 is
  // expected to carry no body, so its quoted body is empty.
  for (const uint16_t code : {200, 201, 204, 299, 300, 304, 401, 413, 503}) {
    SCOPED_TRACE(code);
    auto got = run(upload_bytes(server.url('/' + std::to_string(code)), "t", "i", "payload",
                                "application/octet-stream", client()));
    const bool success = code >= 200 && code <= 299;
    ASSERT_EQ(got.ok(), success);
    if (success) continue;
    const auto* e = got.error().get_if<TransferError::HttpStatus>();
    ASSERT_NE(e, nullptr) << got.error().message();
    EXPECT_EQ(e->what, "Upload");
    EXPECT_EQ(e->status, code);
    EXPECT_EQ(e->body, code == 304 ? "" : "why /" + std::to_string(code));
  }
  const ReceivedRequest seen = server.requests().front();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, "payload");
  EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen.header("Authorization"), "Bearer t");
  EXPECT_EQ(seen.header("fly-force-instance-id"), "i");
  // No Expect header is sent, so the upload does not wait for a 100-continue.
  EXPECT_EQ(seen.header("Expect"), std::nullopt);
}

// Returns whatever status arrives; this helper does not judge it.
asio::awaitable<Result<uint16_t, TransferError>> send_and_status(std::string url, rt::CancellationToken cancel) {
  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  auto got = co_await send_cancellable(std::move(req), cancel, client());
  if (!got) co_return Err(std::move(got).error());
  co_return got->status;
}

TEST(TransferSendCancellable, FiredTokenSendsNothingAndALiveOneLetsTheRequestRun) {
  TestHttpServer server(sized_or_status);
  rt::CancellationToken fired;
  fired.cancel();
  auto refused = run(send_and_status(server.url("/3"), fired));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<TransferError::Cancelled>());
  EXPECT_EQ(server.connections(), 0u);

  // With a live token, a 404 still comes back as a success carrying the status.
  auto ok = run(send_and_status(server.url("/status/404"), rt::CancellationToken()));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, 404);  // no status check here

  // Nothing listens on port 1 of the loopback address, so the connection failure surfaces as
  // TransferError::Http.
  auto unreachable = run(send_and_status("http://127.0.0.1:1/", rt::CancellationToken()));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().is<TransferError::Http>());
}

TEST(TransferSendCancellable, TokenFiredInFlightAbandonsTheRequest) {
  // The server holds its answer for 20 s. The token fires only after the server has recorded the
  // request, so this tests a cancel while the request is in flight, not before it is sent.
  TestHttpServer server([](const ReceivedRequest&) { return Reply{.delay = 20s}; });
  rt::CancellationToken cancel;
  std::thread firer([&] {
    if (eventually([&] { return !server.requests().empty(); })) cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto got = run(send_and_status(server.url("/slow"), cancel));
  firer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is<TransferError::Cancelled>());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The abandoned request must show up as a connection closed by the client.
  EXPECT_TRUE(eventually([&] { return server.closed_by_client() == 1; }));
}

}  // namespace
}  // namespace zorv::transfer
