/*
 * Tests result delivery to the gateway. A Harness scripts the answer to each post through an
 * injected DeliveryIo, records every post, sleep and log line, and runs deliver to completion on a
 * two-thread runtime. Time moves only when deliver sleeps, so backoff schedules are checked
 * exactly and without real waiting. The cases cover body encoding, retried versus terminal
 * statuses, bearer renewal, the inclusive size limit, lossy UTF-8, the bounded read of a real post
 * against a local TestHttpServer, and how result URLs are built from the gateway base.
 */
#include "http/result_sink.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <variant>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "test_http_server.hpp"

namespace zorv::ops {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using credentials::CredentialError;
using credentials::TokenProvider;

// Hands out "tok-1", "tok-2", ... so a test can tell a fresh bearer from a
// cached one.
class CountingSource final : public credentials::CredentialSource {
 public:
  std::string debug() const override { return "CountingSource"; }
  asio::awaitable<Result<std::string, CredentialError>> fetch() override {
    // When `fail` is set, every fetch returns this error and `fetches` stays unchanged, so the
    // provider never obtains a bearer.
    if (fail) co_return Err(CredentialError::unavailable("nothing configured"));
    // The pre-increment makes the first fetch "tok-1". The second fetch, "tok-2", only happens
    // after the cached bearer has been dropped.
    co_return "tok-" + std::to_string(++fetches);
  }
  std::string_view kind() const override { return "counting"; }
  int fetches = 0;
  bool fail = false;
};

// One recorded post. `authorization` is empty when the request carried no Authorization header.
struct Posted {
  std::string url;
  std::string authorization;
  std::string body;
};

// An answer that is a throw from inside the post.
struct Thrown {
  std::string what;
};

using Answer = std::variant<uint16_t, std::string, Thrown>;

// One captured log record. Only records whose target is kResultSinkTarget are kept.
struct Log {
  log::Level level;
  std::string message;
};

// A scripted gateway: each post takes the next answer (a status, or a
// request error text); the clock only moves when the delivery sleeps.
class Harness {
 public:
  // Installs a process-wide log sink bound to `this`. The filter lambda accepts every level, so
  // debug records are captured too.
  Harness() {
    log::install(
        [this](const log::Record& r) {
          if (r.target == kResultSinkTarget) logs.push_back({r.level, std::string(r.message)});
        },
                 [](log::Level, std::string_view) { return true; });
    auto source = std::make_unique<CountingSource>();
    // Keeps a raw pointer before ownership moves into the provider, so tests can set `fail`
    // afterwards.
    this->source = source.get();
    tokens = std::make_unique<TokenProvider>(std::move(source));
  }
  // Uninstalls the sink so a later Harness, or other tests, never call into this destroyed object.
  ~Harness() { log::install(nullptr, nullptr); }

  // Builds the three hooks deliver uses. The clock is `start + elapsed`. The sleep adds to
  // `elapsed` and returns at once. The post checks the request and then pops the next scripted
  // answer.
  DeliveryIo io() {
    return DeliveryIo{
        [this] { return start + elapsed; },
        [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
          sleeps.push_back(d);
          elapsed += d;
          co_return;
        },
        [this](http::Request req) -> asio::awaitable<Result<PostAnswer, http::Error>> {
          std::string auth;
          for (const auto& h : req.headers) {
            // If several Authorization headers are present, the last one wins.
            if (h.name == "Authorization") auth = h.value;
            if (h.name == "Content-Type") { EXPECT_EQ(h.value, "application/json"); }
          }
          EXPECT_EQ(req.method, "POST");
          EXPECT_EQ(req.timeout, std::chrono::milliseconds(30000));
          posts.push_back({req.url, auth, req.body});
          // With the queue empty and no `repeat`, each post answers 500.
          Answer next = uint16_t{500};
          if (!answers.empty()) {
            next = answers.front();
            answers.pop_front();
          } else if (repeat) {
            next = *repeat;
          }
          if (auto* err = std::get_if<std::string>(&next)) co_return Err(http::Error{*err});
          // Throws out of the coroutine rather than returning an error, to show that deliver also
          // retries a throw from inside an attempt.
          if (auto* thrown = std::get_if<Thrown>(&next)) throw std::runtime_error(thrown->what);
          PostAnswer res;
          res.status = std::get<uint16_t>(next);
          // A success carries an empty body. Any status of 300 or above quotes the head of
          // `refusal_body`, which is why the expected log texts end in ": nope".
          res.body = http::body_head(res.status < 300 ? "" : refusal_body);
          co_return res;
        }};
  }

  void run(Outcome outcome) {
    // The URL is derived from an https base with id "inv-1", giving the path checked in
    // BodiesForResultsAndErrors.
    auto url = result_url(*Url::parse("https://gw.test"), "inv-1");
    // Blocks until deliver has finished every attempt, so the assertions see the complete record.
    runtime.block_on(deliver(url, std::move(outcome), "inv-1", *tokens, io()));
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(l.message);
    return out;
  }

  // Two worker threads. The posts, logs and sleeps vectors carry no lock.
  rt::Runtime runtime{2};
  CountingSource* source = nullptr;
  std::unique_ptr<TokenProvider> tokens;
  std::deque<Answer> answers;
  // Answers every post once `answers` is exhausted. The constant-failure and no-bearer tests use
  // it.
  std::optional<Answer> repeat;
  std::string refusal_body = "nope";
  std::vector<Posted> posts;
  std::vector<Log> logs;
  std::vector<std::chrono::steady_clock::duration> sleeps;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed{};
};

// "nope" is the default `refusal_body` as quoted after a 400.
const std::string kRefusedText = "gateway returned 400 Bad Request: nope";

TEST(ResultDelivery, BodiesForResultsAndErrors) {
  {
    Harness h;
    h.answers = {uint16_t{200}};
    // Keys are given out of order and the posted body has them sorted, nested keys included.
    h.run(nlohmann::json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}});
    ASSERT_EQ(h.posts.size(), 1u);
    EXPECT_EQ(h.posts[0].url, "https://gw.test/api/toolbox/operations/inv-1/result");
    EXPECT_EQ(h.posts[0].authorization, "Bearer tok-1");
    EXPECT_EQ(h.posts[0].body, R"({"result":{"a":{"b":null,"y":true},"z":1}})");
    EXPECT_TRUE(h.logs.empty());
  }
  {
    Harness h;
    h.answers = {uint16_t{204}};
    h.run(Err(OperationError{ErrorCode::Cancelled, "stopped \"now\""}));
    ASSERT_EQ(h.posts.size(), 1u);
    // The code is posted in snake_case and the inner quotes are JSON-escaped.
    EXPECT_EQ(h.posts[0].body, R"({"error":{"code":"cancelled","message":"stopped \"now\""}})");
  }
}

TEST(ResultDelivery, ScriptedAnswers) {
  struct Case {
    const char* name;
    std::deque<Answer> answers;
    // When set, bearer() is called before delivery, so "tok-1" is already cached when the first
    // post goes out.
    bool prime_cache;  // the provider already holds a bearer when delivery starts
    std::vector<std::string> bodies;
    std::vector<std::string> bearers;
    std::vector<std::string> logs;
  };
  const std::string result = R"({"result":1})";
  const std::string refused = R"({"error":{"code":"result_undeliverable","message":"operation result undeliverable: )" +
                              kRefusedText + R"("}})";
  // 12 bytes is the size of `{"result":1}`, the body every case posts.
  const std::string too_large =
      R"({"error":{"code":"result_undeliverable","message":"operation result (12 bytes serialized) exceeds the )"
      R"(gateway's request-body limit; re-run with a smaller window (max_bytes, limit) or a narrower pattern"}})";
  // The backoff starts at 500ms and doubles (500ms, then 1s). Terminal statuses (302, 401, 404)
  // end delivery after one post. A 400 or 413 is answered with one substituted error body. A
  // second 400 after that is terminal.
  const std::vector<Case> cases = {
      {"503 then 200", {uint16_t{503}, uint16_t{200}}, false, {result, result}, {"Bearer tok-1", "Bearer tok-1"},
       {"Operation result delivery attempt 1 failed invocation_id=inv-1, retrying in 500ms: gateway returned 503 "
        "Service Unavailable: nope"}},
      {"request error then 429 then 200", {std::string("connection refused"), uint16_t{429}, uint16_t{200}}, false,
       {result, result, result}, {"Bearer tok-1", "Bearer tok-1", "Bearer tok-1"},
       {"Operation result delivery attempt 1 failed invocation_id=inv-1, retrying in 500ms: request error: "
        "connection refused",
        "Operation result delivery attempt 2 failed invocation_id=inv-1, retrying in 1s: gateway returned 429 Too "
        "Many Requests: nope"}},
      {"a throw inside an attempt is retried", {Thrown{"out of descriptors"}, uint16_t{200}}, false,
       {result, result}, {"Bearer tok-1", "Bearer tok-1"},
       {"Operation result delivery attempt 1 failed invocation_id=inv-1, retrying in 500ms: request error: "
        "out of descriptors"}},
      {"404 is terminal", {uint16_t{404}}, false, {result}, {"Bearer tok-1"},
       {"Operation result rejected (terminal) invocation_id=inv-1: gateway returned 404 Not Found: nope"}},
      {"302 is terminal", {uint16_t{302}}, false, {result}, {"Bearer tok-1"},
       {"Operation result rejected (terminal) invocation_id=inv-1: gateway returned 302 Found: nope"}},
      {"400 twice: one stand-in, then terminal", {uint16_t{400}, uint16_t{400}}, false, {result, refused},
       {"Bearer tok-1", "Bearer tok-1"},
       {"Operation result refused by the gateway invocation_id=inv-1: delivering a stand-in error instead: " +
            kRefusedText,
        "Operation result rejected (terminal) invocation_id=inv-1: " + kRefusedText}},
      {"413 names the refused body's length", {uint16_t{413}, uint16_t{200}}, false, {result, too_large},
       {"Bearer tok-1", "Bearer tok-1"},
       {"Operation result refused by the gateway invocation_id=inv-1: delivering a stand-in error instead: gateway "
        "returned 413 Payload Too Large: nope"}},
      {"a fresh bearer refused is terminal", {uint16_t{401}}, false, {result}, {"Bearer tok-1"},
       {"Operation result rejected (terminal) invocation_id=inv-1: gateway returned 401 Unauthorized: nope"}},
      {"a cached bearer refused is replaced once", {uint16_t{403}, uint16_t{403}}, true, {result, result},
       {"Bearer tok-1", "Bearer tok-2"},
       {"Operation result delivery attempt 1 failed invocation_id=inv-1, retrying in 500ms: stale cached bearer "
        "invalidated: gateway returned 403 Forbidden: nope",
        "Operation result rejected (terminal) invocation_id=inv-1: gateway returned 403 Forbidden: nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.prime_cache) {
      // Fetches and caches "tok-1". The 403 case then expects "tok-2" on the retry, after the
      // cached bearer is invalidated. A fresh bearer refused with 401 gets no retry.
      auto lease = h.runtime.block_on(h.tokens->bearer());
      ASSERT_TRUE(lease);
    }
    h.answers = c.answers;
    h.run(nlohmann::json(1));
    std::vector<std::string> bodies, bearers;
    for (const auto& p : h.posts) {
      bodies.push_back(p.body);
      bearers.push_back(p.authorization);
    }
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_EQ(bearers, c.bearers);
    EXPECT_EQ(h.messages(), c.logs);
  }
}

TEST(ResultDelivery, ConstantFailureIsAbandonedAtTheWindow) {
  Harness h;
  h.repeat = uint16_t{500};
  h.run(nlohmann::json(1));
  // Six doubling waits, then waits capped at 30s. The 24 sleeps total 571.5s (31.5s + 18 × 30s),
  // so 25 posts fit. One more 30s wait would pass the 600s window named in the final log.
  std::vector<std::chrono::steady_clock::duration> expected = {500ms, 1s, 2s, 4s, 8s, 16s};
  while (expected.size() < 24) expected.push_back(30s);
  EXPECT_EQ(h.sleeps, expected);
  EXPECT_EQ(h.posts.size(), 25u);
  ASSERT_FALSE(h.logs.empty());
  EXPECT_EQ(h.logs.back().level, log::Level::Error);
  EXPECT_EQ(h.logs.back().message,
            "Operation result delivery abandoned after 25 attempts (600s window) invocation_id=inv-1: gateway returned "
            "500 Internal Server Error: nope");
}

TEST(ResultDelivery, AHugeRefusalIsQuotedByItsHeadInTheStandInAndTheLog) {
  Harness h;
  // 20 << 20 is 20971520 bytes, the total the quoted refusal reports after its cut.
  h.refusal_body = std::string(20 << 20, 'x');
  h.answers = {uint16_t{400}, uint16_t{200}};
  h.run(nlohmann::json(1));
  ASSERT_EQ(h.posts.size(), 2u);
  // The refusal is quoted as only kQuotedBodyBytes of its body, followed by the cut marker and the
  // full length. This same text appears in both the substituted body and the log.
  const std::string quoted =
      "gateway returned 400 Bad Request: " + std::string(http::kQuotedBodyBytes, 'x') + "\u2026 [cut: 20971520 bytes in all]";
  EXPECT_EQ(h.posts[1].body, stand_in(Refused{quoted}));
  EXPECT_EQ(h.messages(), std::vector<std::string>{
                              "Operation result refused by the gateway invocation_id=inv-1: delivering a stand-in "
                              "error instead: " + quoted});
}

TEST(ResultDelivery, NoBearerIsRetried) {
  Harness h;
  h.source->fail = true;
  // Would answer 200, but no post is ever made because every bearer fetch fails. Each attempt is
  // retried until the window closes.
  h.repeat = uint16_t{200};
  h.run(nlohmann::json(1));
  EXPECT_TRUE(h.posts.empty());
  ASSERT_FALSE(h.logs.empty());
  EXPECT_EQ(h.logs[0].message,
            "Operation result delivery attempt 1 failed invocation_id=inv-1, retrying in 500ms: no auth token: no "
            "credential available: nothing configured");
  EXPECT_NE(h.logs.back().message.find("delivery abandoned"), std::string::npos);
}

TEST(ResultDelivery, BodySizeLimitIsInclusive) {
  // `{"result":""}` is 13 bytes. A string of MAX_RESULT_BODY - 13 characters therefore yields a
  // body of exactly MAX_RESULT_BODY (10485760) bytes.
  const std::size_t overhead = std::string(R"({"result":""})").size();
  {
    Harness h;
    h.answers = {uint16_t{200}};
    // Exactly at the limit, the body is posted as is and nothing is logged.
    h.run(nlohmann::json(std::string(MAX_RESULT_BODY - overhead, 'x')));
    ASSERT_EQ(h.posts.size(), 1u);
    EXPECT_EQ(h.posts[0].body.size(), MAX_RESULT_BODY);
    EXPECT_TRUE(h.logs.empty());
  }
  {
    Harness h;
    h.answers = {uint16_t{200}};
    // One byte over (10485761) is replaced by the oversized error body and logged once.
    h.run(nlohmann::json(std::string(MAX_RESULT_BODY - overhead + 1, 'x')));
    ASSERT_EQ(h.posts.size(), 1u);
    EXPECT_EQ(h.posts[0].body, stand_in(Oversized{MAX_RESULT_BODY + 1}));
    EXPECT_EQ(h.messages(), std::vector<std::string>{"Operation result oversized invocation_id=inv-1 (10485761 bytes "
                                                     "> 10485760): delivering a stand-in error instead"});
  }
}

// The last guard: text that is not UTF-8 (in a result, or in an error
// message set after the error was made) is posted with U+FFFD for each
// invalid sequence, never left unanswered.
TEST(ResultDelivery, InvalidUtf8IsPostedLossily) {
  // The message is overwritten after construction, so it bypasses any checking the constructor
  // might do.
  OperationError assigned{ErrorCode::IoError, "ok"};
  assigned.message = "Failed to extract tar archive: outside /d/\xFF-x\xE2\x82";
  const std::pair<Outcome, std::string> cases[] = {
      {nlohmann::json{{"k\xC3", "bad \xff byte"}, {"ok", "é"}},
       "{\"result\":{\"k\xEF\xBF\xBD\":\"bad \xEF\xBF\xBD byte\",\"ok\":\"é\"}}"},
      {Err(assigned),
       "{\"error\":{\"code\":\"io_error\",\"message\":\"Failed to extract tar archive: outside "
       "/d/\xEF\xBF\xBD-x\xEF\xBF\xBD\"}}"},
  };
  for (const auto& [outcome, body] : cases) {
    Harness h;
    h.answers = {uint16_t{200}};
    h.run(outcome);
    ASSERT_EQ(h.posts.size(), 1u);
    EXPECT_EQ(h.posts[0].body, body);
    EXPECT_TRUE(h.logs.empty());
  }
}

TEST(ResultDelivery, StandInQuotesTheGatewaysAnswerAsValidText) {
  // The quoted answer has its quote and newline JSON-escaped, and its invalid byte replaced,
  // inside the message.
  EXPECT_EQ(stand_in(Refused{"gateway returned 400 Bad Request: \"x\"\n\xff"}),
            "{\"error\":{\"code\":\"result_undeliverable\",\"message\":\"operation result undeliverable: gateway "
            "returned 400 Bad Request: \\\"x\\\"\\n\xEF\xBF\xBD\"}}");
}

// The real post against a live server: an answer is never read past the
// head that a refusal quotes, however long it runs.
TEST(ResultDelivery, RealPostReadsAtMostTheHeadOfAnAnswer) {
  httptest::TestHttpServer server([](const httptest::ReceivedRequest& r) {
    // Endless bodies send pattern bytes until the client disconnects. Each case passing shows the
    // post stops reading on its own.
    if (r.target == "/ok-endless") return httptest::Reply{.status = 200, .endless = true};
    if (r.target == "/refused-endless") return httptest::Reply{.status = 400, .endless = true};
    // A body of exactly kQuotedBodyBytes is kept whole, with no cut and a known total.
    if (r.target == "/refused-exact") return httptest::Reply{.status = 503, .generated_body = http::kQuotedBodyBytes};
    return httptest::Reply{.status = 413, .generated_body = 20 << 20};
  });
  struct Case {
    const char* path;
    uint16_t status;
    size_t kept;
    bool cut;
    std::optional<uint64_t> total;
  };
  // A 2xx keeps no body bytes. A refusal keeps at most kQuotedBodyBytes. `total` is only known
  // when the server announced a length.
  const Case cases[] = {
      {"/ok-endless", 200, 0, false, std::nullopt},
      {"/refused-endless", 400, http::kQuotedBodyBytes, true, std::nullopt},
      {"/refused-exact", 503, http::kQuotedBodyBytes, false, http::kQuotedBodyBytes},
      {"/refused-huge", 413, http::kQuotedBodyBytes, true, 20 << 20},
  };
  rt::Runtime runtime{2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request req;
    req.method = "POST";
    req.url = server.url(c.path);
    req.body = "{}";
    req.timeout = std::chrono::milliseconds(30000);
    auto got = runtime.block_on(DeliveryIo::real().post(std::move(req)));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->status, c.status);
    // The kept bytes must be the server's pattern from offset 0, so any dropped or reordered
    // stretch fails the check.
    EXPECT_EQ(got->body.bytes, httptest::pattern(c.kept));
    EXPECT_EQ(got->body.cut, c.cut);
    EXPECT_EQ(got->body.total, c.total);
  }
}

TEST(ResultUrl, SetsThePathLikeABrowser) {
  // The scheme maps from wss to https, the host is lowercased, and the port is kept. The socket
  // path, query and fragment do not reach the result URL.
  auto base = base_url(*Url::parse("wss://GW.example:8443/socket?token=x#f"));
  ASSERT_TRUE(base);
  struct Case {
    const char* id;
    const char* url;
  };
  // Characters unsafe in a path are percent-encoded, and an existing "%25" is left unchanged. A
  // backslash acts as a separator. Dot segments, including "%2e%2E", are resolved against the
  // path, so "../../x" climbs out of operations.
  const Case cases[] = {
      {"inv-1", "https://gw.example:8443/api/toolbox/operations/inv-1/result"},
      {"a b\"<>`{}", "https://gw.example:8443/api/toolbox/operations/a%20b%22%3C%3E%60%7B%7D/result"},
      {"q?x#y", "https://gw.example:8443/api/toolbox/operations/q%3Fx%23y/result"},
      {"50%25", "https://gw.example:8443/api/toolbox/operations/50%25/result"},
      {"\xC3\xA9\x7F", "https://gw.example:8443/api/toolbox/operations/%C3%A9%7F/result"},
      {"a\\b", "https://gw.example:8443/api/toolbox/operations/a/b/result"},
      {"../../x", "https://gw.example:8443/api/x/result"},
      {"%2e%2E/y", "https://gw.example:8443/api/toolbox/y/result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto url = result_url(*base, c.id);
    EXPECT_EQ(url.href(), c.url);
    // An id containing "?" or "#" must not create a query or fragment.
    EXPECT_FALSE(url.query());
    EXPECT_FALSE(url.fragment());
  }
}

}  // namespace
}  // namespace zorv::ops
